"""Map checks: tessarline.check_map, the native reader of sealed maps under it, and the command's
`inspect --check` and the refusal of `seal` and `convert`."""

from __future__ import annotations

import json
import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest

import tessarline as tl
from tessarline import _tools
from support.helpers import run_cli

DATA = Path(__file__).resolve().parent / "data"
MAP_JSON, MAP_ENC, MAP_BIN = (DATA / f"fixture_map.{s}" for s in ("json", "enc", "bin"))
FIXTURE = json.loads(MAP_JSON.read_text(encoding="utf-8"))


def run(*args: object, cwd: Path) -> subprocess.CompletedProcess[str]:
    return run_cli(*args, cwd=cwd, text=True)


# ---- the native reader ----------------------------------------------------------------------------


def test_sealed_maps_read_back_entry_for_entry_in_order():
    for path in (MAP_ENC, MAP_BIN):
        got = _tools.read_morpheme_map(str(path))
        assert list(got.items()) == list(FIXTURE.items()), path.name


def broken_bin(tmp_path: Path) -> Path:
    data = bytearray(MAP_BIN.read_bytes())
    data[30] ^= 1  # a payload bit: the checksum no longer matches
    path = tmp_path / "flipped.bin"
    path.write_bytes(bytes(data))
    return path


def broken_enc(tmp_path: Path) -> Path:
    record = json.loads(MAP_ENC.read_text())
    record["checksum"] = record["checksum"][:-2] + "A="  # still Base64, no longer the digest
    path = tmp_path / "altered.enc"
    path.write_text(json.dumps(record))
    return path


@pytest.mark.parametrize(("make", "error", "text"), [
    (lambda tmp: tmp / "missing.bin", OSError, "IO error: No such file or directory (os error 2)"),
    (lambda tmp: tmp, OSError, "IO error: Is a directory (os error 21)"),
    (lambda tmp: MAP_JSON, OSError, "Crypto error: Invalid encrypted file: missing field `version`"),
    (broken_bin, ValueError, "Crypto error: Checksum mismatch - file may be corrupted"),
    (broken_enc, ValueError, "Crypto error: Checksum mismatch - file may be corrupted"),
], ids=["missing", "directory", "plain-json", "flipped-bin", "altered-enc"])
def test_reader_fails_by_stage_like_the_map_tools(tmp_path, make, error, text):
    # The file or its container unreadable: OSError; the content not opening: ValueError; for a
    # .enc input exactly what convert_enc_to_bin raises.
    path = str(make(tmp_path))
    with pytest.raises(error) as info:
        _tools.read_morpheme_map(path)
    assert type(info.value) is error and info.value.args[0].startswith(text)
    if not path.endswith(".bin"):
        with pytest.raises(Exception) as tool:
            tl.convert_enc_to_bin(path, str(tmp_path / "out.bin"))
        assert (type(tool.value), tool.value.args) == (type(info.value), info.value.args)


# ---- check_map ------------------------------------------------------------------------------------


def roundtrip_breaks(codec: tl.SarfCodec, text: str) -> bool:
    return codec.decode(codec.encode(text)) != codec.normalize(text)


# (map, a text that shows the fault, the kinds check_map reports, the fault as the codec shows it)
PROBLEMS: list[tuple[dict[str, str], str, list[str], Callable[[tl.SarfCodec, str], bool]]] = [
    ({"ال": "x"}, "الكتاب xyz", ["outside-pua"], roundtrip_breaks),
    ({"ال": "\U00100000"}, "الكتاب", ["outside-pua"], lambda c, t: not tl.is_pua(c.encode(t)[0])),  # plane 16
    ({"ال": "\ue000", "و": "\ue000"}, "ال و", ["shared-code"], roundtrip_breaks),
    ({"ال": ""}, "الكتاب", ["empty-code"], roundtrip_breaks),
    ({"": "\ue000"}, "ب\ue000", ["empty-morpheme"], roundtrip_breaks),
    ({"أل": "\ue000"}, "ألكتاب", ["changed-by-normalization"], lambda c, t: "\ue000" not in c.encode(t)),
    ({"كتاب\u200c": "\ue000"}, "كتاب\u200c", ["changed-by-normalization"], lambda c, t: "\ue000" not in c.encode(t)),
    ({"ال": "", "ب": ""}, "ال ب", ["empty-code", "empty-code"], roundtrip_breaks),  # empty codes are not "shared"
]


@pytest.mark.parametrize(("morf_map", "text", "kinds", "fault"), PROBLEMS, ids=[str(i) for i in range(len(PROBLEMS))])
def test_each_problem_is_a_real_fault_of_the_codec(morf_map, text, kinds, fault):
    codec = tl.SarfCodec(morf_map)  # the codec itself still takes any map without a word
    assert fault(codec, text)
    problems = tl.check_map(morf_map)
    assert [p.kind for p in problems] == kinds
    assert all(str(p) == p.message and p.morphemes and set(p.morphemes) <= morf_map.keys() for p in problems)


def test_sound_maps_have_no_problems():
    assert tl.check_map(FIXTURE) == []
    assert tl.check_map({}) == []
    codec = tl.SarfCodec(FIXTURE)
    assert not roundtrip_breaks(codec, "الكتاب والقلم")


def test_problem_names_the_morphemes_and_code_of_a_shared_code():
    problems = tl.check_map({"ال": "\ue000", "و": "\ue001", "ب": "\ue000", "ك": "\ue000"})
    assert len(problems) == 1
    (p,) = problems
    assert (p.kind, p.morphemes, p.code) == ("shared-code", ("ال", "ب", "ك"), "\ue000")
    assert p.message == 'the code U+E000 belongs to 3 morphemes, "ال", "ب", "ك": decoding gives back only one of them'


@pytest.mark.parametrize(("key", "changed_at"), [
    ("مكتبة", {"aggressive"}),  # teh marbuta folds only at aggressive
    ("مؤسسة", {"medium", "aggressive"}),  # waw with hamza folds from medium on
    ("أحمد", {"light", "medium", "aggressive"}),  # alef with hamza folds at every level
    ("كتاب", set()),
])
def test_normalization_is_checked_at_the_level_named(key, changed_at):
    for level in ("light", "medium", "aggressive"):
        kinds = [p.kind for p in tl.check_map({key: "\ue000"}, level)]
        assert kinds == (["changed-by-normalization"] if level in changed_at else []), level
    assert (tl.check_map({key: "\ue000"}) != []) == ("medium" in changed_at)  # medium by default
    if changed_at:
        level = sorted(changed_at)[0]
        assert f'at the "{level}" level' in tl.check_map({key: "\ue000"}, level)[0].message


def test_paths_of_every_kind_give_the_problems_of_their_map(tmp_path):
    bad = {"ال": "x", "و": "\ue001", "ب": "\ue001"}
    plain = tmp_path / "bad.json"
    plain.write_text(json.dumps(bad, ensure_ascii=False), encoding="utf-8")
    tl.encrypt_morf_map(str(plain), str(tmp_path / "bad.enc"))  # the module's tools check nothing
    tl.encrypt_morf_map_binary(str(plain), str(tmp_path / "bad.bin"))
    want = tl.check_map(bad)
    assert [p.kind for p in want] == ["outside-pua", "shared-code"]
    for name in ("bad.json", "bad.enc", "bad.bin"):
        assert tl.check_map(tmp_path / name) == want, name
        assert tl.check_map(str(tmp_path / name)) == want, name


@pytest.mark.parametrize(("argument", "error", "text"), [
    (({"ال": "\ue000"}, "loud"), ValueError, "unknown level 'loud'"),
    (({"ال": 5},), TypeError, "maps str to str"),
    ((DATA / "no-such.json",), OSError, "No such file"),
    ((Path(__file__),), ValueError, "invalid JSON"),
])
def test_check_map_refuses_what_is_no_map(argument, error, text):
    with pytest.raises(error, match=text):
        tl.check_map(*argument)


# ---- the command ----------------------------------------------------------------------------------

BAD = {"ال": "x", "كتاب": "\ue001", "ب": "\ue001"}


@pytest.fixture
def bad_map(tmp_path) -> Path:
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(BAD, ensure_ascii=False), encoding="utf-8")
    return path


def test_inspect_check_lists_problems_and_fails(tmp_path, bad_map):
    r = run("inspect", "--check", bad_map, cwd=tmp_path)
    assert r.returncode == 1 and r.stderr == ""
    lines = r.stdout.splitlines()
    assert '  problems at the "medium" level: 2' in lines
    assert [line.strip()[2:] for line in lines if line.startswith("    - ")] == [str(p) for p in tl.check_map(BAD)]
    info = json.loads(run("inspect", "--check", "--json", "--level", "light", bad_map, cwd=tmp_path).stdout)
    assert info["level"] == "light"
    assert [(p["kind"], p["morphemes"], p["code"]) for p in info["problems"]] == [
        ("outside-pua", ["ال"], "x"), ("shared-code", ["كتاب", "ب"], "\ue001")]


@pytest.mark.parametrize("path", [MAP_JSON, MAP_ENC, MAP_BIN], ids=["json", "enc", "bin"])
def test_inspect_check_passes_a_sound_map(tmp_path, path):
    r = run("inspect", "--check", path, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert '  problems at the "medium" level: none' in r.stdout.splitlines()
    assert json.loads(run("inspect", "--check", "--json", path, cwd=tmp_path).stdout)["problems"] == []


def test_seal_and_convert_refuse_a_bad_map_unless_forced(tmp_path, bad_map):
    first = str(tl.check_map(BAD)[0])
    r = run("seal", bad_map, "m.enc", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == (f"tessarline: refusing to seal '{bad_map}': 2 problems at the \"medium\" level, the first: "
                        f"{first}; `tessarline inspect --check` lists them, --force seals anyway\n")
    assert not (tmp_path / "m.enc").exists()

    r = run("seal", "--force", bad_map, "m.enc", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stderr.splitlines()[0].startswith(f"tessarline: warning: '{bad_map}' has 2 problems")
    assert _tools.read_morpheme_map(str(tmp_path / "m.enc")) == BAD

    r = run("convert", "m.enc", "m.bin", cwd=tmp_path)
    assert r.returncode == 1 and "refusing to convert 'm.enc': 2 problems" in r.stderr
    assert not (tmp_path / "m.bin").exists()
    r = run("convert", "--force", "-q", "m.enc", "m.bin", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert _tools.read_morpheme_map(str(tmp_path / "m.bin")) == BAD


def test_seal_checks_at_the_level_given(tmp_path):
    # A teh marbuta key is fine for a codec at medium and can never match at aggressive.
    path = tmp_path / "m.json"
    path.write_text(json.dumps({"مكتبة": "\ue000"}, ensure_ascii=False), encoding="utf-8")
    assert run("seal", path, "m.bin", cwd=tmp_path).returncode == 0
    r = run("seal", "--level", "aggressive", path, "m2.bin", cwd=tmp_path)
    assert r.returncode == 1 and 'at the "aggressive" level' in r.stderr
