#!/usr/bin/env python3
"""Trains the bench's byte-level BPE model on the Arabic bench corpus and saves it in the tokenizer
directory format (vocab.json, merges.json, morphemes.json), cached under bench/data/cache/.

    PYTHONPATH=python python bench/train_bpe.py [--merges N]

The model is built so that three tokenizers read it alike: ours, HuggingFace `tokenizers` (BPE over
the GPT-2 byte-level alphabet) and `tiktoken` (ranks of byte strings):

- ids: byte b has id b (tiktoken needs every byte ranked, HF every byte-level character in its
  vocabulary); the result of rule k has id 256 + k, so that a token's id is also its tiktoken rank;
- first come the rules that join the UTF-8 bytes of every character of the corpus, left to right,
  then the learned rules; every result is the concatenation of its pair, and no result is made by
  two rules (a pair whose concatenation is already a token is never learned);
- our vocabulary holds the tokens that are text: printable ASCII, TAB, LF, CR and every result
  that is well-formed UTF-8; byte strings in between (a character's first bytes) have no text.
  They never survive the merge on the corpus's texts, since every character there is joined.

Learning counts pairs over the corpus's space-led words (" كتاب"), weighted by frequency, and
merges the most frequent pair (ties: the smaller pair as byte strings), with incremental counts.
Deterministic: the same corpus gives the same model.
"""

from __future__ import annotations

import argparse
import heapq
import json
import re
import sys
from collections import Counter, defaultdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import corpus  # noqa: E402

MODEL_VERSION = 1
DEFAULT_MERGES = 4000

# What the tokenizer's normalization removes: tatweel, zero-width characters, control and
# bidirectional formatting characters. The bench texts leave them out, so that the three
# tokenizers see the same text.
_REMOVED = [0x640, *range(0x200B, 0x2010), *range(0x2060, 0x2065), 0xFEFF,
            *(c for c in range(0x20) if c not in (9, 10, 13)), *range(0x7F, 0xA0),
            *range(0x202A, 0x202F), *range(0x2066, 0x206A)]
_STRIP = dict.fromkeys(_REMOVED)


def clean(text: str) -> str:
    return text.translate(_STRIP)


def training_text() -> str:
    return clean(corpus.modern() + corpus.vowelled() + "\n".join(corpus.sentences()))


def character_rules(text: str) -> list[tuple[bytes, bytes, bytes]]:
    rules, made = [], set()
    for c in sorted(set(text)):
        data = c.encode()
        for k in range(1, len(data)):
            result = data[: k + 1]
            if result not in made:
                made.add(result)
                rules.append((data[:k], data[k : k + 1], result))
    return rules


def learn(text: str, count: int, known: set[bytes]) -> list[tuple[bytes, bytes, bytes]]:
    words = Counter(re.findall(r"\s*\S+|\s+", text))
    seqs = [[c.encode() for c in w] for w in words]
    freqs = list(words.values())
    pair_count: Counter[tuple[bytes, bytes]] = Counter()
    where: defaultdict[tuple[bytes, bytes], set[int]] = defaultdict(set)
    for i, seq in enumerate(seqs):
        for pair in zip(seq, seq[1:]):
            pair_count[pair] += freqs[i]
            where[pair].add(i)
    # Max-heap by (count, smaller pair first); entries whose count changed are refreshed lazily.
    heap = [(-n, pair) for pair, n in pair_count.items()]
    heapq.heapify(heap)
    rules = []
    while heap and len(rules) < count:
        n, pair = heapq.heappop(heap)
        if -n != pair_count.get(pair, 0):
            if pair_count.get(pair, 0) > 0:
                heapq.heappush(heap, (-pair_count[pair], pair))
            continue
        result = pair[0] + pair[1]
        if result in known:
            continue
        known.add(result)
        rules.append((pair[0], pair[1], result))
        changed: set[tuple[bytes, bytes]] = set()
        for i in list(where[pair]):
            seq, f = seqs[i], freqs[i]
            for p in zip(seq, seq[1:]):
                pair_count[p] -= f
                changed.add(p)
            merged, k = [], 0
            while k < len(seq):
                if k + 1 < len(seq) and (seq[k], seq[k + 1]) == pair:
                    merged.append(result)
                    k += 2
                else:
                    merged.append(seq[k])
                    k += 1
            seqs[i] = merged
            for p in zip(merged, merged[1:]):
                pair_count[p] += f
                where[p].add(i)
                changed.add(p)
        for p in changed:
            if pair_count[p] > 0:
                heapq.heappush(heap, (-pair_count[p], p))
            else:
                pair_count.pop(p, None)
    return rules


def train(count: int) -> list[tuple[bytes, bytes, bytes]]:
    """The rules in rank order: the characters' byte joins, then `count` learned rules."""
    text = training_text()
    rules = character_rules(text)
    known = {bytes([b]) for b in range(256)} | {r[2] for r in rules}
    return rules + learn(text, count, known)


def token_ids(rules) -> dict[bytes, int]:
    """Every token's id: byte b is b, the result of rule k is 256 + k."""
    ids = {bytes([b]): b for b in range(256)}
    for k, (_, _, result) in enumerate(rules):
        ids[result] = 256 + k
    return ids


def text_vocab(ids: dict[bytes, int]) -> dict[str, int]:
    vocab = {}
    for token, i in ids.items():
        if len(token) == 1 and not (token.isascii() and (token.decode().isprintable() or token in b"\t\n\r")):
            continue
        try:
            vocab[token.decode()] = i
        except UnicodeDecodeError:
            pass
    return vocab


def model_dir(count: int) -> Path:
    return corpus.CACHE_DIR / f"bpe-{count}-v{MODEL_VERSION}"


def load_or_train(count: int = DEFAULT_MERGES) -> tuple[Path, list[tuple[bytes, bytes, bytes]], dict[bytes, int]]:
    """The model directory, the rules and the ids; trains and saves on first use."""
    import tessarline as tl

    corpus.modern()  # makes sure the cache (and its manifest) is current before we write into it
    directory = model_dir(count)
    rules_file = directory / "rules.json"
    if rules_file.exists():
        stored = json.loads(rules_file.read_text(encoding="utf-8"))
        rules = [tuple(bytes(part) for part in rule) for rule in stored]
    else:
        rules = train(count)
        tokenizer = tl.TalvikTokenizer(text_vocab(token_ids(rules)), rules)
        tokenizer.save_pretrained(str(directory))
        tmp = rules_file.with_suffix(".tmp")
        tmp.write_text(json.dumps([[list(p) for p in rule] for rule in rules]), encoding="utf-8")
        tmp.replace(rules_file)
    return directory, rules, token_ids(rules)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--merges", type=int, default=DEFAULT_MERGES, help="learned rules (default %(default)s)")
    args = parser.parse_args()
    directory, rules, ids = load_or_train(args.merges)
    print(f"{directory}: {len(rules)} rules, {len(text_vocab(ids))} vocabulary entries")


if __name__ == "__main__":
    main()
