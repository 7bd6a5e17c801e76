"""The BPE trainer written out as its definition, plainly and slowly: the tests compare the native
trainer with it on small generated corpora.

1. Prepare every line as encode does: the tokenizer's normalization (tatweel, zero-width and
   control characters removed), then every morpheme replaced by its code (longest key first at
   each position, left to right), then UTF-8.
2. Cut each prepared line before every space and count the distinct pieces.
3. The vocabulary starts with the special texts, the 128 ASCII characters, the characters seen at
   least min_frequency times and the morpheme codes (by code point); each such character is
   built by rules joining its bytes from the left, ranked before any learned rule.
4. Repeat: count the adjacent pairs of every piece's symbols (weighted by the piece's count),
   take the best pair that may be learned (highest count; then merged bytes first; then the
   shorter left part), stop when it is seen fewer than min_frequency times, append its rule, and
   bring every piece to what the rescanning merge with all rules so far makes of its bytes.
"""

from __future__ import annotations

import re
from collections import Counter

SPECIALS = ("<pad>", "<unk>", "<s>", "</s>")
UNK = 1

_REMOVED = [0x640, *range(0x200B, 0x2010), *range(0x2060, 0x2065), 0xFEFF,
            *(c for c in range(0x20) if c not in (9, 10, 13)), *range(0x7F, 0xA0),
            *range(0x202A, 0x202F), *range(0x2066, 0x206A)]
_STRIP = dict.fromkeys(_REMOVED)


def prepare(text: str, morphemes: dict[str, str]) -> bytes:
    text = text.translate(_STRIP)
    keys = sorted((k for k in morphemes if k), key=len, reverse=True)
    if keys:
        text = re.sub("|".join(map(re.escape, keys)), lambda m: morphemes[m.group()], text)
    return text.encode()


def lines_of(text: str) -> list[str]:
    """Lines cut at "\n", each without a "\r" before its "\n"; nothing after a final "\n"."""
    *ended, last = text.split("\n")
    return [line.removesuffix("\r") for line in ended] + ([last] if last else [])


def pieces_of(data: bytes) -> list[bytes]:
    cuts = [0] + [k for k in range(1, len(data)) if data[k] == 0x20] + [len(data)]
    return [data[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]


def rescan(symbols: list[bytes], ranks: dict[tuple[bytes, bytes], int]) -> list[bytes]:
    """The merge of the tokenizer: the lowest-ranked pair anywhere, leftmost among equals."""
    symbols = list(symbols)
    while len(symbols) > 1:
        best = None
        for i in range(len(symbols) - 1):
            rank = ranks.get((symbols[i], symbols[i + 1]))
            if rank is not None and (best is None or rank < best[0]):
                best = (rank, i)
        if best is None:
            return symbols
        i = best[1]
        symbols[i : i + 2] = [symbols[i] + symbols[i + 1]]
    return symbols


def _text(symbol: bytes) -> str | None:
    try:
        return symbol.decode()
    except UnicodeDecodeError:
        return None


def train(lines: list[str], vocab_size: int, morphemes: dict[str, str] | None = None, min_frequency: int = 2,
          max_token_length: int | None = None, morpheme_boundaries: bool = False):
    """(vocab, merges, stop, token_counts) as the native trainer returns them."""
    morphemes = morphemes or {}
    min_frequency = max(min_frequency, 1)
    pieces: Counter[bytes] = Counter()
    for line in lines:
        pieces.update(pieces_of(prepare(line, morphemes)))
    if not pieces:
        raise ValueError("the corpus is empty")
    seen: Counter[str] = Counter()
    for piece, n in pieces.items():
        for c in piece.decode():
            seen[c] += n
    codes = set(morphemes.values())
    chars = sorted(c for c in seen if ord(c) >= 0x80 and seen[c] >= min_frequency)
    chars += sorted(c for c in codes if ord(c) >= 0x80 and c not in chars)
    vocab = {t: i for i, t in enumerate(SPECIALS)}
    for b in range(128):
        vocab[chr(b)] = len(vocab)
    if vocab_size < len(vocab) + len(chars):
        raise ValueError("vocab_size is below the base alphabet")
    merges: list[tuple[bytes, bytes, bytes]] = []
    ranks: dict[tuple[bytes, bytes], int] = {}
    known = {bytes([b]) for b in range(256)}

    def add_rule(left: bytes, right: bytes) -> None:
        ranks.setdefault((left, right), len(merges))
        merges.append((left, right, left + right))
        known.add(left + right)

    for c in chars:
        data = c.encode()
        for k in range(1, len(data)):
            if data[: k + 1] not in known:
                add_rule(data[:k], data[k : k + 1])
        vocab.setdefault(c, len(vocab))

    def has_code(symbol: bytes) -> bool:
        text = _text(symbol)
        return text is not None and any(c in codes for c in text)

    def may_learn(left: bytes, right: bytes) -> bool:
        text = _text(left + right)
        if text is None or text in SPECIALS or (left, right) in ranks:
            return False
        if max_token_length is not None and len(text) > max_token_length:
            return False
        return not (morpheme_boundaries and (has_code(left) or has_code(right)))

    state = {p: rescan([bytes([b]) for b in p], ranks) for p in pieces}
    stop = "vocab_size"
    while len(vocab) < vocab_size:
        pairs: Counter[tuple[bytes, bytes]] = Counter()
        for piece, symbols in state.items():
            for pair in zip(symbols, symbols[1:]):
                pairs[pair] += pieces[piece]
        candidates = [(pair, n) for pair, n in pairs.items() if may_learn(*pair)]
        if not candidates:
            stop = "no_pairs"
            break
        (left, right), n = min(candidates, key=lambda c: (-c[1], c[0][0] + c[0][1], len(c[0][0])))
        if n < min_frequency:
            stop = "min_frequency"
            break
        add_rule(left, right)
        vocab.setdefault((left + right).decode(), len(vocab))
        state = {p: rescan([bytes([b]) for b in p], ranks) for p in pieces}
    counts = [0] * len(vocab)
    for piece, symbols in state.items():
        for s in symbols:
            text = _text(s)
            counts[vocab.get(text, UNK) if text is not None else UNK] += pieces[piece]
    return vocab, merges, stop, counts
