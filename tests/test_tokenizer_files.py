"""The tokenizer directory: the exact written layout, round trips, and every failure as a
ValueError with the error's text (never OSError)."""

import os

import pytest

from tessarline import _tessarline as T

TT = T.TalvikTokenizer
FILES = ("vocab.json", "merges.json", "morphemes.json")


def write_dir(path, vocab="{}", merges="[]", morphemes="{}"):
    path.mkdir(parents=True, exist_ok=True)
    for name, text in zip(FILES, (vocab, merges, morphemes)):
        if text is not None:
            (path / name).write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def read_dir(path):
    return {name: (path / name).read_bytes() for name in FILES}


EXPECTED_MERGES = """[
  {
    "pair": [
      [
        97
      ],
      [
        98
      ]
    ],
    "result": [
      97,
      98
    ],
    "rank": 0
  },
  {
    "pair": [
      [],
      [
        255
      ]
    ],
    "result": [],
    "rank": 1
  }
]"""


def test_saved_layout_is_exact(tmp_path):
    tok = TT({"a": 5, 'q"\\\n\t/\x01\u0628': 4294967295}, [(b"a", b"b", b"ab"), (b"", b"\xff", b"")],
             {"ال": "\ue000"})
    tok.save_pretrained(str(tmp_path / "plain"))
    tok.save_pretrained(str(tmp_path / "encrypted"), encrypt=True)
    files = read_dir(tmp_path / "plain")
    assert files == read_dir(tmp_path / "encrypted")
    assert files["vocab.json"] == '{\n  "a": 5,\n  "q\\"\\\\\\n\\t/\\u0001\u0628": 4294967295\n}'.encode()
    assert files["merges.json"] == EXPECTED_MERGES.encode()
    assert files["morphemes.json"] == '{\n  "ال": "\ue000"\n}'.encode()


def test_empty_tokenizer_layout(tmp_path):
    TT().save_pretrained(str(tmp_path))
    assert read_dir(tmp_path) == {"vocab.json": b"{}", "merges.json": b"[]", "morphemes.json": b"{}"}


def test_round_trip(tmp_path):
    a, b = "ا".encode(), "ب".encode()
    rules = [(a[:1], a[1:], a), (b[:1], b[1:], b), (a, b, a + b), (b" ", a, b" " + a), (b"x", b"y", b"q")]
    vocab = {"ا": 10, "ب": 11, "اب": 12, " ا": 13, " ": 14, "q": 15, "\u0120": 16}
    tok = TT(vocab, rules, {"كتاب": "\ue001", 'q"': "\U000f0000"})
    tok.save_pretrained(str(tmp_path / "a" / "b"))  # missing parents are created
    loaded = TT.from_pretrained(str(tmp_path / "a" / "b"))
    assert loaded.vocab_size == tok.vocab_size
    for text in ["اب ابا", "الكتاب", "xy q\"", "", "\u0628\u0640\u0627"]:
        assert loaded.encode(text) == tok.encode(text)
        assert loaded.tokenize(text) == tok.tokenize(text)
        assert loaded.decode(tok.encode(text)) == tok.decode(tok.encode(text))
    loaded.save_pretrained(str(tmp_path / "again"))
    assert read_dir(tmp_path / "again") == read_dir(tmp_path / "a" / "b")


def test_save_replaces_files_and_leaves_others(tmp_path):
    TT({"a": 1}).save_pretrained(str(tmp_path))
    (tmp_path / "notes.txt").write_text("mine")
    TT({"b": 2}).save_pretrained(str(tmp_path))
    assert (tmp_path / "vocab.json").read_text() == '{\n  "b": 2\n}'
    assert (tmp_path / "notes.txt").read_text() == "mine"
    assert sorted(os.listdir(tmp_path)) == ["merges.json", "morphemes.json", "notes.txt", "vocab.json"]


@pytest.mark.parametrize("target, message", [
    ("file/sub", "IO error: Not a directory (os error 20)"),
    ("file", "IO error: File exists (os error 17)"),
    ("new\0dir", "IO error: path contains a NUL byte"),
])
def test_save_failure_is_value_error(tmp_path, target, message):
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError) as info:
        TT().save_pretrained(str(tmp_path) + "/" + target)
    assert type(info.value) is ValueError and str(info.value) == message
    assert sorted(os.listdir(tmp_path)) == ["file"] and (tmp_path / "file").read_text() == "x"


def test_minimal_directory_loads(tmp_path):
    tok = TT.from_pretrained(write_dir(tmp_path, " {} \n", "[]\r\n\t", "{}"))
    assert tok.vocab_size == 0
    assert tok.encode("a\u0628", False) == [1, 1, 1]


def test_rule_as_three_element_array(tmp_path):
    tok = TT.from_pretrained(write_dir(tmp_path, '{"ab": 7}', '[[[[97], [98]], [97, 98], 0, ]]'.replace(", ]", "]"),
                                       "{}"))
    assert tok.encode("ab", False) == [7]


def test_unknown_rule_members_are_ignored(tmp_path):
    merges = '[{"note": {"x": [1, "y"]}, "rank": 3, "result": [97, 98], "pair": [[97], [98]]}]'
    assert TT.from_pretrained(write_dir(tmp_path, '{"ab": 7}', merges)).encode("ab", False) == [7]


def test_repeated_members_later_wins(tmp_path):
    tok = TT.from_pretrained(write_dir(tmp_path, '{"a": 5, "a": 6}', "[]", '{"m": "\\ue000", "m": "\\ue001"}'))
    assert tok.vocab_size == 1 and tok.encode("a", False) == [6]
    tok.save_pretrained(str(tmp_path / "out"))
    assert (tmp_path / "out" / "morphemes.json").read_text() == '{\n  "m": "\ue001"\n}'


NO_FILE = "IO error: No such file or directory (os error 2)"


@pytest.mark.parametrize(
    "files, message",
    [
        # reading
        ({"merges": None}, NO_FILE),
        ({"vocab": None, "merges": None}, NO_FILE),
        ({"morphemes": None}, NO_FILE),
        ({"vocab": b'{"\xff": 1}'}, "IO error: stream did not contain valid UTF-8"),
        ({"vocab": "{not json", "merges": None}, "JSON error: key must be a string at line 1 column 2"),
        # vocab.json
        ({"vocab": '{"a": -1}'},
         "JSON error: invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1 column 7"),
        ({"vocab": '{\n"a": 4294967296}'},
         "JSON error: invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 "
         "at line 2 column 6"),
        ({"vocab": '{"a": "1"}'}, 'JSON error: invalid type: string "1", expected an integer from 0 to 4294967295 '
                                  "at line 1 column 7"),
        ({"vocab": "[]"}, "JSON error: invalid type: sequence, expected a map at line 1 column 1"),
        ({"vocab": "{}  x"}, "JSON error: trailing characters at line 1 column 5"),
        # merges.json
        ({"merges": '[{"pair": ["a", "b"], "result": [97], "rank": 0}]'},
         'JSON error: invalid type: string "a", expected a sequence at line 1 column 12'),
        ({"merges": '[{"pair": [[97]], "result": [97], "rank": 0}]'},
         "JSON error: invalid length 1, expected a tuple of size 2 at line 1 column 16"),
        ({"merges": '[{"pair": [[97], [98], [99]], "result": [97], "rank": 0}]'},
         "JSON error: invalid length 3, expected a tuple of size 2 at line 1 column 24"),
        ({"merges": '[{"pair": [[97,], [98]], "result": [97], "rank": 0}]'},
         "JSON error: trailing comma at line 1 column 16"),
        ({"merges": '[{"pair": [[97, 0], [98]], "result": [1, 01], "rank": 0}]'},
         "JSON error: invalid number at line 1 column 43"),
        ({"merges": '[{"pair": [[97], [98]], "result": [1, 2.5], "rank": 0}]'},
         "JSON error: invalid type: floating point `2.5`, expected an integer from 0 to 255 at line 1 column 39"),
        ({"merges": '[{"pair": [[97], [98]], "result": [1 2], "rank": 0}]'},
         "JSON error: expected `,` or `]` at line 1 column 38"),
        ({"merges": '[{"pair": [[97], [256]], "result": [97], "rank": 0}]'},
         "JSON error: invalid value: integer `256`, expected an integer from 0 to 255 at line 1 column 19"),
        ({"merges": '[{"pair": [[97], [98]], "result": "ab", "rank": 0}]'},
         'JSON error: invalid type: string "ab", expected a sequence at line 1 column 35'),
        ({"merges": '[{"pair": [[97], [98]], "result": [97]}]'}, "JSON error: missing field `rank` at line 1 column 39"),
        ({"merges": '[{"pair": [[97], [98]], "rank": 1}]'}, "JSON error: missing field `result` at line 1 column 34"),
        ({"merges": '[{"rank": 1, "rank": 2}]'}, "JSON error: duplicate field `rank` at line 1 column 14"),
        ({"merges": '[{"pair": [[97], [98]], "result": [], "rank": 4294967296}]'},
         "JSON error: invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 "
         "at line 1 column 47"),
        ({"merges": "[5]"}, "JSON error: invalid type: integer `5`, expected struct MergeRule at line 1 column 2"),
        ({"merges": '["r"]'}, 'JSON error: invalid type: string "r", expected struct MergeRule at line 1 column 2'),
        ({"merges": "[[[[97], [98]], [97]]]"},
         "JSON error: invalid length 2, expected struct MergeRule with 3 elements at line 1 column 21"),
        ({"merges": "[[[[97], [98]], [97], 0, 1]]"},
         "JSON error: invalid length 4, expected struct MergeRule with 3 elements at line 1 column 26"),
        ({"merges": "{}"}, "JSON error: invalid type: map, expected a sequence at line 1 column 1"),
        # morphemes.json
        ({"morphemes": '{"a": ""}'}, 'JSON error: invalid value: string "", expected a character at line 1 column 7'),
        ({"morphemes": '{"a": "xy"}'},
         'JSON error: invalid value: string "xy", expected a character at line 1 column 7'),
        ({"morphemes": '{"a": 57344}'},
         "JSON error: invalid type: integer `57344`, expected a character at line 1 column 7"),
    ],
)
def test_load_errors(tmp_path, files, message):
    contents = {"vocab": "{}", "merges": "[]", "morphemes": "{}"} | files
    path = write_dir(tmp_path, contents["vocab"], contents["merges"], contents["morphemes"])
    with pytest.raises(ValueError) as info:
        TT.from_pretrained(path)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


def test_missing_directory(tmp_path):
    with pytest.raises(ValueError, match="^IO error: ") as info:
        TT.from_pretrained(str(tmp_path / "nowhere"))
    assert type(info.value) is ValueError
