"""TalvikTokenizer against HuggingFace `tokenizers` and `tiktoken`, all three reading one BPE model
trained on the bench corpus by train_bpe.py (a few thousand rules, every result the concatenation
of its pair, ids = tiktoken ranks):

- HF: `models.BPE` from the same vocabulary and merges, spelled in the GPT-2 byte-level alphabet,
  with the byte-level pre-tokenizer without its split pattern (the whole text one piece) and its
  word cache off (a benchmark that repeats its texts would time cache hits; that figure is given
  in a note);
- tiktoken in both forms a user would write: an `Encoding` with the same ranks and the pattern
  `[\\s\\S]+` (the whole text one piece), and one with `\\s*\\S+` (each word with the white
  space before it, which gives the same tokens on prose and avoids the quadratic long piece),
  called through `encode_ordinary`; the faster of the two is the baseline.

Ours caches the ids of the pieces it merged (per thread); every timed run starts with a cold
cache (three tokenizers take turns, and a thread keeps the caches of two), so a row never times
the cache's memory of its own earlier runs. Notes give the warm figure and the hit rates. The
tokenizers' first encode (which finds the pieces that merge into one token) is done before.

Rows: `encode` on real short sentences (goals: 3x tiktoken, 6x HF) and on 10-50 KB paragraphs,
where a quadratic merge would show (4x tiktoken, 6x HF); words of random letters, where no piece
repeats (the cache's worst case); `encode_corpus` on 2 threads against 1 (goal 1.8x); 2 Python
threads each running `encode_batch` on half of the sentences against one thread on all of them
(goal: 1.7x on 2 cores; the core runs with the GIL released); loading the model directory against
`tokenizers.Tokenizer.from_file` of the same model (goal: at least as fast). Every text is first
checked to give the same ids in all of them (tiktoken's `\\s*\\S+` drops white space that ends
a text, which the check reports).
"""

from __future__ import annotations

import json
import os
import random
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import corpus
from harness import Goal, Harness
from train_bpe import clean, load_or_train, text_vocab

SENTENCES = 5_000
PARAGRAPH_SIZES = (10_000, 20_000, 35_000, 50_000)  # UTF-8 bytes, roughly


def paragraphs() -> list[str]:
    """Runs of whole lines of the modern text, each about as long as one of PARAGRAPH_SIZES."""
    lines = clean(corpus.modern()).splitlines(keepends=True)
    out, k = [], 0
    for size in PARAGRAPH_SIZES:
        chunk, n = [], 0
        while n < size and k < len(lines):
            chunk.append(lines[k])
            n += len(lines[k].encode())
            k += 1
        out.append("".join(chunk))
    return out


def hf_tokenizer(rules, ids):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers
    from tokenizers.pre_tokenizers import ByteLevel

    alphabet = {b: c for b, c in zip(range(256), _byte_level_chars())}

    def spell(data: bytes) -> str:
        return "".join(alphabet[b] for b in data)

    vocab = {spell(token): i for token, i in ids.items()}
    merges = [(spell(left), spell(right)) for left, right, _ in rules]
    tok = Tokenizer(models.BPE(vocab=vocab, merges=merges, cache_capacity=0))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)
    tok.decoder = decoders.ByteLevel()
    assert len(ByteLevel.alphabet()) == 256
    return tok, vocab, merges


def _byte_level_chars() -> list[str]:
    keep = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    chars, extra = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(0x100 + extra)
            extra += 1
    return [chars[b] for b in range(256)]


def tiktoken_encodings(ids):
    import tiktoken

    return {
        "tiktoken, whole text": tiktoken.Encoding("tessarline-bench", pat_str=r"[\s\S]+", mergeable_ranks=ids,
                                                  special_tokens={}),
        "tiktoken, \\s*\\S+ pieces": tiktoken.Encoding("tessarline-bench-words", pat_str=r"\s*\S+",
                                                       mergeable_ranks=ids, special_tokens={}),
    }


def random_words(count: int, seed: int = 18) -> list[str]:
    """Texts of about 2,000 characters of words of random Arabic letters, no word twice: the
    piece cache finds nothing."""
    letters = [chr(c) for c in (*range(0x0628, 0x063B), *range(0x0641, 0x064B))]
    rnd = random.Random(seed)
    words: set[str] = set()
    while len(words) < count:
        words.add("".join(rnd.choice(letters) for _ in range(rnd.randint(2, 9))))
    ordered = sorted(words)
    rnd.shuffle(ordered)
    return [" ".join(ordered[k:k + 300]) for k in range(0, len(ordered), 300)]


class Rotation:
    """Three tokenizers of one directory taking turns, one per timed run: each run starts with a
    cold piece cache, since a thread keeps the caches of the two tokenizers it used last."""

    def __init__(self, directory) -> None:
        import tessarline as tl

        self.tokenizers = [tl.TalvikTokenizer.from_pretrained(str(directory)) for _ in range(3)]
        for tok in self.tokenizers:
            tok.encode("كتاب")  # the first encode's one-time set-up (the whole pieces), outside the timed runs
        self.turn = 0

    def next(self):
        self.turn += 1
        return self.tokenizers[self.turn % 3]

    def encode(self, texts: list[str]) -> list[list[int]]:
        encode = self.next().encode
        return [encode(t, False) for t in texts]


def check_same_ids(h: Harness, name: str, texts, ours, peers) -> bool:
    for text in texts:
        expected = ours(text)
        for label, peer in peers.items():
            got = peer(text)
            if got != expected:
                at = next((k for k, (a, b) in enumerate(zip(expected, got)) if a != b), min(len(got), len(expected)))
                h.fail(name, f"{label} gives other ids than ours on a text of {len(text)} chars "
                             f"(first difference at token {at}: ours {expected[at:at + 3]}, {label} {got[at:at + 3]})")
                return False
    return True


def two_threads(tok, executor, texts):
    half = len(texts) // 2
    first = executor.submit(tok.encode_batch, texts[:half], False)
    second = executor.submit(tok.encode_batch, texts[half:], False)
    return first.result() + second.result()


def gil_free_steps(tok, texts) -> int:
    """Steps a pure-Python loop makes in another thread while encode_batch runs."""
    import threading

    done = threading.Event()
    steps = 0

    def count():
        nonlocal steps
        while not done.is_set():
            steps += 1

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.01)  # let the counter start before the batch
    before = steps
    tok.encode_batch(texts, False)
    during = steps - before
    done.set()
    counter.join()
    return during


def hit_rates(directory, texts: list[str]) -> str:
    """The probe's counts of one cold pass over `texts`: the share of pieces found in the cache."""
    import probe

    module = probe.load()
    if module is None:
        return "the probe is not built"
    lookups, hits, _, _, _ = module.piece_cache(str(directory), texts)
    return f"{hits / max(lookups, 1):.0%} of {lookups:,} pieces"


TRAINED_VOCAB = 32_000
TRAINED_VERSION = 1


def trained_model() -> tuple[Path, list[tuple[bytes, bytes, bytes]], dict[bytes, int]]:
    """A model the trainer makes: 32,000 entries learned from the training corpus (train_corpus.py),
    cached in bench/data/cache/; its rules as (left, right, result) in rank order, and tiktoken
    ranks for its tokens (the single bytes, then each rule's result in rule order), under which
    tiktoken merges as it does."""
    import tessarline as tl
    import train_corpus

    directory = corpus.CACHE_DIR / f"trained-{TRAINED_VOCAB}-v{TRAINED_VERSION}"
    if not (directory / "merges.json").exists():
        train_path, _ = train_corpus.paths()
        tl.train_tokenizer(str(train_path), vocab_size=TRAINED_VOCAB, progress=False).save_pretrained(str(directory))
    merges = json.loads((directory / "merges.json").read_text(encoding="utf-8"))
    rules = [(bytes(m["pair"][0]), bytes(m["pair"][1]), bytes(m["result"])) for m in merges]
    ranks = {bytes([b]): b for b in range(256)}
    for _, _, result in rules:
        ranks.setdefault(result, len(ranks))
    return directory, rules, ranks


def encode_rows(h: Harness, model: str, directory: Path, rules, ranks: dict[bytes, int],
                inputs: list[tuple[str, list[str], float | None]]) -> None:
    """The encode rows of one model against tiktoken (the faster form) and HF tokenizers, both
    reading the same rules; the peers' ranks are checked against our ids through the token texts."""
    rotation = Rotation(directory)
    tok = rotation.tokenizers[0]
    hf, _, _ = hf_tokenizer(rules, ranks)
    tiktokens = tiktoken_encodings(ranks)
    vocab = json.loads((directory / "vocab.json").read_text(encoding="utf-8"))
    id_of_rank = {rank: vocab.get(token.decode("utf-8", "replace"), 1) if _is_text(token) else 1
                  for token, rank in ranks.items()}

    def as_ids(ranks_of):
        return lambda t: [id_of_rank[r] for r in ranks_of(t)]

    ours = lambda t: tok.encode(t, False)  # noqa: E731
    hf_encode = lambda ts: [hf.encode(t, add_special_tokens=False).ids for t in ts]  # noqa: E731
    tiktoken_encode = {label: (lambda ts, e=e: [e.encode_ordinary(t) for t in ts]) for label, e in tiktokens.items()}
    for name, texts, goal in inputs:
        name = f"tokenizer encode / {name}{model}"
        if not h.wanted(name):
            continue
        peers = {"tokenizers": as_ids(lambda t: hf.encode(t, add_special_tokens=False).ids),
                 "tiktoken, whole text": as_ids(tiktokens["tiktoken, whole text"].encode_ordinary)}
        if not check_same_ids(h, name, texts, ours, peers):
            continue
        words = as_ids(tiktokens["tiktoken, \\s*\\S+ pieces"].encode_ordinary)
        differ = [t for t in texts if words(t) != ours(t)]
        only_end = all(words(t) == ours(t.rstrip()) for t in differ)
        if differ:
            h.note(f"{name}: tiktoken with \\s*\\S+ gives other ids on {len(differ)} of {len(texts)} texts"
                   + (", all only by leaving out the white space that ends them" if only_end else ""))
        tokens = sum(len(ours(t)) for t in texts)
        h.compare(name, texts, rotation.encode, tiktoken_encode, Goal(min_ratio=goal) if goal else Goal(),
                  per_item=False, tokens=tokens)
        h.compare(name + " vs HF tokenizers", texts, rotation.encode, {"HF tokenizers": hf_encode},
                  Goal(min_ratio=6.0) if goal else Goal(), per_item=False, tokens=tokens)
        warm = h.time(lambda ts: [ours(t) for t in ts], texts, per_item=False)
        size = sum(len(x.encode()) for x in texts)
        h.note(f"{name}: {size / tokens:.2f} bytes per token; with the piece cache warm from earlier runs over "
               f"the same texts: {size / warm.median / 1e6:.1f} MB/s; one cold pass finds "
               f"{hit_rates(directory, texts)} in the cache")


def _is_text(token: bytes) -> bool:
    try:
        token.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def run(h: Harness) -> None:
    import tessarline as tl
    from tokenizers import Tokenizer

    directory, rules, ids = load_or_train()
    tok = tl.TalvikTokenizer.from_pretrained(str(directory))
    assert tok.vocab_size == len(text_vocab(ids))
    hf, hf_vocab, hf_merges = hf_tokenizer(rules, ids)
    all_sentences = [clean(s) for s in corpus.sentences()]
    sentences = all_sentences[:SENTENCES]
    paras = paragraphs()
    worst = random_words(20_000)
    from importlib import metadata

    print(f"  peers: tokenizers {metadata.version('tokenizers')}, tiktoken {metadata.version('tiktoken')}")
    print(f"  model: {len(rules):,} rules, {tok.vocab_size:,} entries; inputs: {len(sentences):,} sentences, "
          f"{len(paras)} paragraphs of {', '.join(f'{len(p.encode()) / 1000:.0f}' for p in paras)} KB, "
          f"{len(worst)} texts of random words", flush=True)
    inputs = [("short sentences", sentences, 3.0), ("10-50 KB paragraphs", paras, 4.0),
              ("random words, no piece twice", worst, None)]
    encode_rows(h, "", directory, rules, ids, inputs)
    if any(h.wanted(f"tokenizer encode / {name}, trained 32,000 model") for name, _, _ in inputs):
        trained = trained_model()
        print(f"  the trainer's model: {len(trained[1]):,} rules", flush=True)
        encode_rows(h, ", trained 32,000 model", *trained, inputs)

    if h.wanted("tokenizer encode / short sentences"):
        h.note(f"tokenizer encode: the piece cache's hit rate over one cold pass of all "
               f"{len(all_sentences):,} sentences: {hit_rates(directory, all_sentences)}; of the 1 MB modern "
               f"text, line by line: {hit_rates(directory, clean(corpus.modern()).splitlines())}")
        cached = Tokenizer(hf.model.__class__(vocab=hf_vocab, merges=hf_merges))
        cached.pre_tokenizer = hf.pre_tokenizer
        t = h.time(lambda s: cached.encode(s, add_special_tokens=False).ids, sentences, per_item=True)
        size = sum(len(s.encode()) for s in sentences)
        h.note(f"tokenizer encode / short sentences: HF tokenizers with its default word cache, which the "
               f"repeated sentences hit: {size / t.best / 1e6:.1f} MB/s")

    name = "tokenizer encode_corpus 2 threads vs 1 / sentences"
    if h.wanted(name):
        rotation = Rotation(directory)

        def corpus_on(threads: int):
            return lambda ts: list(tl.encode_corpus(rotation.next(), ts, num_threads=threads))

        assert corpus_on(2)(all_sentences) == tok.encode_batch(all_sentences)
        h.compare(name, all_sentences, corpus_on(2), {"encode_corpus, 1 thread": corpus_on(1)},
                  Goal(min_ratio=1.8), per_item=False)
    name = "tokenizer encode_batch 2 threads vs 1 / sentences"
    if h.wanted(name):
        with ThreadPoolExecutor(2) as executor:
            assert two_threads(tok, executor, sentences) == tok.encode_batch(sentences, False)
            h.compare(name, sentences, lambda ts: two_threads(tok, executor, ts),
                      {"encode_batch, 1 thread": lambda ts: tok.encode_batch(ts, False)},
                      Goal(min_ratio=1.7), per_item=False)

    if h.wanted(name):
        h.note(f"{name}: while one thread ran encode_batch on all sentences, a Python thread counted "
               f"{gil_free_steps(tok, sentences):,} loop steps (none if the batch held the GIL)")

    name = "tokenizer load directory vs Tokenizer.from_file"
    if h.wanted(name):
        with tempfile.TemporaryDirectory() as tmp:
            hf_file = os.path.join(tmp, "tokenizer.json")
            hf.save(hf_file)
            loaded = tl.TalvikTokenizer.from_pretrained(str(directory))
            assert loaded.encode(paras[0]) == tok.encode(paras[0])
            size = sum(os.path.getsize(directory / f) for f in ("vocab.json", "merges.json", "morphemes.json"))
            h.compare(name, str(directory), lambda d: tl.TalvikTokenizer.from_pretrained(d),
                      {"tokenizers.Tokenizer.from_file": lambda _: Tokenizer.from_file(hf_file)},
                      Goal(min_ratio=1.0), per_item=False, nbytes=size)
            start = time.perf_counter()
            tl.TalvikTokenizer.from_pretrained(str(directory))
            h.note(f"{name}: our three files hold {size / 1e6:.2f} MB, HF's tokenizer.json "
                   f"{os.path.getsize(hf_file) / 1e6:.2f} MB; MB/s counts our files for both; "
                   f"one load {1e3 * (time.perf_counter() - start):.1f} ms")
