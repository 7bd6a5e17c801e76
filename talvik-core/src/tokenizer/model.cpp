// The tokenizer's construction: the vocabulary and its ids, the symbols and
// pair table of the merge model.
#include "tokenizer/model.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>

#include "talvik/runtime/scratch.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

// A rule of this rank can never beat the starting best rank of the merge loop.
constexpr std::uint32_t kNeverApplies = std::numeric_limits<std::uint32_t>::max();

// Numbers the models of this copy of the core (see ModelIdentity).
std::atomic<std::uint64_t> models_made{0};

// Every byte value once, so that the single-byte symbols have text to point at.
constexpr auto kByteValues = [] {
  std::array<char, 256> bytes{};
  for (std::size_t b = 0; b < 256; ++b) bytes[b] = static_cast<char>(static_cast<unsigned char>(b));
  return bytes;
}();

}  // namespace

// ---- PairTable -----------------------------------------------------------------

void PairTable::reserve(std::size_t pairs) {
  table_.reserve(pairs, [](const Slot& slot) { return hash(slot.key); });
}

void PairTable::add(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t result) {
  const std::uint64_t key = pair_key(left, right);
  auto [slot, added] = table_.insert(hash(key), [key](const Slot& held) { return held.key == key; },
                                     Slot{key, {rank, result}}, [](const Slot& held) { return hash(held.key); });
  if (!added) slot.entry.result = result;  // the first rule's rank, the last rule's result
}

std::uint32_t PairTable::rank_orders(std::uint32_t never) {
  // The distinct ranks in ascending order, then each rank's position among
  // them: by a table over the rank values when they are dense enough (rule
  // positions, as usual), else by sorting.
  std::uint32_t highest = 0;
  for (const Slot& slot : table_.slots()) {
    if (!Traits::is_empty(slot) && slot.entry.order != never) highest = std::max(highest, slot.entry.order);
  }
  if (std::uint64_t{highest} < 4 * std::uint64_t{table_.size()} + 1024) {
    std::vector<std::uint32_t> order_of(std::size_t{highest} + 1, 0);
    for (const Slot& slot : table_.slots()) {
      if (!Traits::is_empty(slot) && slot.entry.order != never) order_of[slot.entry.order] = 1;
    }
    std::uint32_t count = 0;
    for (std::uint32_t& o : order_of) o = o != 0 ? count++ : 0;
    for (Slot& slot : table_.slots()) {
      if (Traits::is_empty(slot)) continue;
      std::uint32_t& rank = slot.entry.order;
      rank = rank == never ? kNoOrder : order_of[rank];
    }
    order_count_ = count;
    return order_count_;
  }
  std::vector<std::uint32_t> ranks;
  ranks.reserve(table_.size());
  for (const Slot& slot : table_.slots()) {
    if (!Traits::is_empty(slot) && slot.entry.order != never) ranks.push_back(slot.entry.order);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  for (Slot& slot : table_.slots()) {
    if (Traits::is_empty(slot)) continue;
    std::uint32_t& rank = slot.entry.order;
    rank = rank == never ? kNoOrder
                         : static_cast<std::uint32_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin());
  }
  order_count_ = static_cast<std::uint32_t>(ranks.size());
  return order_count_;
}

// ---- WholePieces -------------------------------------------------------------------

void WholePieces::propose(std::string_view piece, std::uint32_t symbol) {
  proposals_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(piece.size()), symbol});
  bytes_.append(piece);
}

template <class MergesInto>
void WholePieces::settle(MergesInto merges_into, const std::vector<std::uint32_t>& id_of_symbol) {
  const auto hash_of = [this](const Slot& held) {
    return hash_text(std::string_view(bytes_).substr(held.offset, held.length));
  };
  table_.reserve(proposals_.size(), hash_of);
  for (const Proposal& p : proposals_) {
    const std::string_view piece = std::string_view(bytes_).substr(p.offset, p.length);
    if (!merges_into(piece, p.symbol)) continue;
    const std::uint64_t hash = hash_text(piece);
    // Every symbol's bytes are distinct: nothing held matches.
    table_.insert(hash, [](const Slot&) { return false; },
                  Slot{static_cast<std::uint32_t>(hash >> 32), id_of_symbol[p.symbol], p.offset, p.length}, hash_of);
  }
  proposals_ = {};
}

// ---- construction ----------------------------------------------------------------

TalvikTokenizer::TalvikTokenizer(std::vector<VocabEntry> vocab, std::vector<MergeRule> merges,
                                 MorphemeMap morpheme_map)
    : merges_(std::move(merges)),
      morpheme_map_(std::move(morpheme_map)),
      forward_(MorphemeTrie::forward(morpheme_map_)),
      decoder_(morpheme_map_),
      normalizer_(Normalizer::per_character(NormalizationSettings{})) {
  vocab_.reserve(vocab.size());
  const auto text_at = [this](std::uint32_t position) -> std::string_view { return vocab_[position].first; };
  TextPositions position_of;
  position_of.reserve(vocab.size(), text_at);
  for (auto& [text, id] : vocab) {
    const auto next = static_cast<std::uint32_t>(vocab_.size());
    const std::uint32_t at = position_of.insert(text, next, text_at);
    if (at != next) {
      vocab_[at].second = id;
      continue;
    }
    vocab_.emplace_back(std::move(text), id);
  }
  index_ids();
  model_ = std::make_shared<const MergeModel>(vocab_, merges_, position_of);
}

void TalvikTokenizer::index_ids() {
  std::uint32_t max_id = 0;
  for (const auto& entry : vocab_) max_id = std::max(max_id, entry.second);
  // Dense when that costs at most a few words per entry.
  const bool dense = !vocab_.empty() && max_id < 4 * vocab_.size() + 1024;
  if (dense) dense_ids_.assign(std::size_t{max_id} + 1, 0);
  // In vocabulary order, so where texts share an id the last one keeps it.
  for (std::size_t k = 0; k < vocab_.size(); ++k) {
    const auto slot = static_cast<std::uint32_t>(k + 1);
    if (dense) {
      dense_ids_[vocab_[k].second] = slot;
    } else {
      sparse_ids_[vocab_[k].second] = slot;
    }
  }
}

MergeModel::MergeModel(const std::vector<TalvikTokenizer::VocabEntry>& vocab, const std::vector<MergeRule>& merges,
                       const TextPositions& position_of)
    : identity_{&models_made, models_made.fetch_add(1, std::memory_order_relaxed)} {
  // Intern the 256 bytes, then every distinct result. A rule whose left or
  // right part is neither can never see its pair and is left out.
  std::vector<std::string_view> symbol_text;
  symbol_text.reserve(256 + merges.size());
  const auto symbol_at = [&](std::uint32_t symbol) { return symbol_text[symbol]; };
  TextPositions symbol_of;
  symbol_of.reserve(256 + merges.size(), symbol_at);
  for (std::size_t b = 0; b < 256; ++b) {
    symbol_of.insert(std::string_view(kByteValues.data() + b, 1), static_cast<std::uint32_t>(b), symbol_at);
    symbol_text.emplace_back(kByteValues.data() + b, 1);
  }
  std::vector<std::uint32_t> result_of;
  result_of.reserve(merges.size());
  for (const MergeRule& rule : merges) {
    const auto next = static_cast<std::uint32_t>(symbol_text.size());
    result_of.push_back(symbol_of.insert(rule.result, next, symbol_at));
    if (result_of.back() == next) symbol_text.push_back(rule.result);
  }
  pairs_.reserve(merges.size());
  for (std::size_t k = 0; k < merges.size(); ++k) {
    const std::uint32_t left = symbol_of.find(merges[k].pair.first, symbol_at);
    const std::uint32_t right = symbol_of.find(merges[k].pair.second, symbol_at);
    if (left != TextPositions::kNone && right != TextPositions::kNone) {
      pairs_.add(left, right, merges[k].rank, result_of[k]);
    }
  }
  pairs_.rank_orders(kNeverApplies);
  find_joins(merges);
  if (!joins_.empty()) find_characters_first(merges);
  const auto text_at = [&](std::uint32_t position) -> std::string_view { return vocab[position].first; };
  token_of_symbol_.reserve(symbol_text.size());
  for (const std::string_view text : symbol_text) {
    const std::uint32_t at = position_of.find(text, text_at);
    token_of_symbol_.push_back(at == TextPositions::kNone ? kUnkId : vocab[at].second);
  }
  if (!joins_.empty()) {
    // A symbol's bytes are a piece of their own wherever they stand between
    // two cuts (every rule joins its pair, so no cut falls inside them).
    static_assert(PieceCache::kMaxPiece <= kShortPiece);
    for (std::size_t s = 256; s < symbol_text.size(); ++s) {
      const std::string_view text = symbol_text[s];
      if (text.size() >= 2 && text.size() <= PieceCache::kMaxPiece) whole_.propose(text, static_cast<std::uint32_t>(s));
    }
  }
}

const WholePieces& MergeModel::whole_pieces() const {
  std::call_once(whole_settled_, [this] {
    // The bytes need not merge back into their symbol: a rule of lower rank
    // may take part of them first. Merging them once tells.
    std::array<std::uint32_t, kShortPiece> symbols;
    whole_.settle(
        [&](std::string_view piece, std::uint32_t symbol) {
          return merge_short_piece(piece, symbols.data()) == 1 && symbols[0] == symbol;
        },
        token_of_symbol_);
  });
  return whole_;
}

void MergeModel::find_joins(const std::vector<MergeRule>& merges) {
  std::vector<std::uint64_t> joins(256 * 256 / 64, 0);
  for (const MergeRule& rule : merges) {
    const auto& [left, right] = rule.pair;
    const std::string_view result = rule.result;
    if (result.size() != left.size() + right.size() || !result.starts_with(left) || !result.ends_with(right)) return;
    for (std::size_t k = 1; k < result.size(); ++k) {
      const std::size_t bit = (std::size_t{static_cast<unsigned char>(result[k - 1])} << 8) |
                              static_cast<unsigned char>(result[k]);
      joins[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
  }
  joins_ = std::move(joins);
}

void MergeModel::find_characters_first(const std::vector<MergeRule>& merges) {
  std::uint32_t last_inside = 0;  // the highest rank of a rule inside a character
  std::uint32_t first_between = kNeverApplies;
  bool any_inside = false;
  for (const MergeRule& rule : merges) {
    const auto& [left, right] = rule.pair;
    // A rule with an empty part never sees its pair in a text, nor one that never applies.
    if (left.empty() || right.empty() || rule.rank == kNeverApplies) continue;
    // Every result is its pair joined (joins_ is set).
    const std::string_view joined = rule.result;
    const auto lead = static_cast<unsigned char>(joined[0]);
    if (lead >= 0xC2 && utf8::decode(joined, 0).len == joined.size()) {  // one character or a start of one
      last_inside = std::max(last_inside, rule.rank);
      any_inside = true;
    } else if (utf8::is_valid(left) && utf8::is_valid(right)) {
      first_between = std::min(first_between, rule.rank);
    } else {
      return;
    }
  }
  if (any_inside && last_inside >= first_between) return;
  characters_first_ = true;
  low_characters_.resize(0x800);
  for (char32_t c = 0; c < 0x800; ++c) {
    std::array<std::uint32_t, 2> symbols = {c, kNoSymbol};
    if (c >= 0x80) {
      symbols = {0xC0 | (c >> 6), 0x80 | (c & 0x3F)};
      if (merge_short_symbols(symbols.data(), 2) == 1) symbols[1] = kNoSymbol;
    }
    low_characters_[c] = symbols;
  }
}

std::size_t MergeModel::character_symbols(std::string_view bytes, std::uint32_t* out) const noexcept {
  std::size_t count = 0;
  const auto take = [&](char32_t c) noexcept {
    const std::array<std::uint32_t, 2>& symbols = low_characters_[c];
    out[count++] = symbols[0];
    if (symbols[1] != kNoSymbol) out[count++] = symbols[1];
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // ASCII and two-byte characters (all of Arabic) without the general decoder.
    if (b < 0x80) {
      take(b);
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF && i + 1 < bytes.size() && (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80) {
      take(((b & 0x1F) << 6) | (static_cast<unsigned char>(bytes[i + 1]) & 0x3F));
      i += 2;
      continue;
    }
    const utf8::Decoded d = utf8::decode(bytes, i);
    if (!d.valid) return 0;
    std::uint32_t* const first = out + count;
    for (std::size_t k = 0; k < d.len; ++k) first[k] = static_cast<unsigned char>(bytes[i + k]);
    count += merge_short_symbols(first, d.len);
    i += d.len;
  }
  return count;
}

PieceCacheStats TalvikTokenizer::piece_cache_stats() const noexcept {
  return talvik::piece_cache_stats(model_->identity());
}

std::size_t TalvikTokenizer::piece_cache_bound() noexcept { return PieceCache::footprint_bound(); }

const std::string* TalvikTokenizer::id_to_token(std::uint32_t id) const noexcept {
  std::uint32_t slot = 0;
  if (!dense_ids_.empty()) {
    if (id < dense_ids_.size()) slot = dense_ids_[id];
  } else if (!sparse_ids_.empty()) {
    const auto found = sparse_ids_.find(id);
    if (found != sparse_ids_.end()) slot = found->second;
  }
  return slot == 0 ? nullptr : &vocab_[slot - 1].first;
}

}  // namespace talvik
