// The tokenizer's pipeline: text to ids (the preparation, the merge, the
// lookup) and ids back to text, one at a time and in batches.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "talvik/runtime/scratch.hpp"
#include "talvik/text/utf8.hpp"
#include "tokenizer/model.hpp"

namespace talvik {

namespace {

// Calls f with the code units of UTF-8 text, each maximal ill-formed subpart
// read as U+FFFD. ASCII is its own 1-byte units.
template <class F>
decltype(auto) with_code_units(std::string_view text, F&& f) {
  // ASCII goes through as 1-byte units. Other text is widened, and the lambda reads it through
  // CodeUnits with the width that to_wide chose.
  if (utf8::is_ascii(text)) return f(utf8::CodeUnits{text.data(), text.size(), 1});
  // wide must live through the call to f, since the CodeUnits point into it.
  const utf8::WideText wide = utf8::to_wide(text);
  return f(utf8::CodeUnits{wide.units.data(), wide.length, wide.width()});
}

// "[2, 17, 3]": the ids as a JSON array, in the layout of Python's
// json.dumps with separators (", ", ": ").
void append_json(std::string& out, std::span<const std::uint32_t> ids) {
  out += '[';
  // Ten chars hold any uint32 (at most 4294967295), so to_chars always has room.
  char digits[10];
  for (std::size_t k = 0; k < ids.size(); ++k) {
    // For ids {2, 17, 3} this writes "[2, 17, 3]"; an empty span writes "[]".
    if (k > 0) out += ", ";
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, ids[k]);
    out.append(digits, end);
  }
  out += ']';
}

}  // namespace

// ---- text to ids ------------------------------------------------------------------

template <class Unit>
void TalvikTokenizer::prepare_units(std::span<const Unit> text, std::string& out) const {
  scratch::Buffer normalized;
  char32_t max_char = 0;
  // Normalizing also reports the largest code point seen, which replace_longest is given as well.
  normalizer_.apply_units(text, normalized.text(), max_char);
  // With no forward entries the normalized text is the result; otherwise it goes through
  // replace_longest first.
  if (forward_.entry_count() == 0) {
    utf8::append_utf8(out, std::span<const char32_t>(normalized.text()));
    return;
  }
  scratch::Buffer coded;
  forward_.replace_longest(std::span<const char32_t>(normalized.text()), coded.text(), max_char);
  utf8::append_utf8(out, std::span<const char32_t>(coded.text()));
}

void TalvikTokenizer::prepare(const utf8::CodeUnits& text, std::string& out) const {
  // Picks the unit type by width; any width other than 1 or 2 is read as 32-bit units.
  switch (text.width) {
    case 1: return prepare_units(std::span(static_cast<const std::uint8_t*>(text.data), text.length), out);
    case 2: return prepare_units(std::span(static_cast<const std::uint16_t*>(text.data), text.length), out);
    default: return prepare_units(std::span(static_cast<const char32_t*>(text.data), text.length), out);
  }
}

std::string TalvikTokenizer::prepare(std::string_view text) const {
  std::string out;
  with_code_units(text, [&](const utf8::CodeUnits& units) { prepare(units, out); });
  return out;
}

std::vector<std::string> TalvikTokenizer::prepare_batch(std::span<const utf8::CodeUnits> texts) const {
  std::vector<std::string> prepared(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) prepare(texts[k], prepared[k]);
  return prepared;
}

void TalvikTokenizer::encode_into(const utf8::CodeUnits& text, bool add_special_tokens,
                                  std::vector<std::uint32_t>& ids) const {
  std::string bytes;
  // Reserves twice the code-unit count as a size guess; the string still grows if preparation
  // yields more.
  bytes.reserve(2 * text.length);
  prepare(text, bytes);
  // ids is appended to, not cleared: BOS goes before the merged ids and EOS after them, which lets
  // batches encode into one shared vector.
  if (add_special_tokens) ids.push_back(kBosId);
  model_->merge_into(bytes, ids);
  if (add_special_tokens) ids.push_back(kEosId);
}

std::vector<std::uint32_t> TalvikTokenizer::encode(const utf8::CodeUnits& text, bool add_special_tokens) const {
  std::vector<std::uint32_t> ids;
  // A size guess of one id per two code units plus the two special ids.
  ids.reserve(text.length / 2 + 2);
  encode_into(text, add_special_tokens, ids);
  return ids;
}

std::vector<std::uint32_t> TalvikTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return with_code_units(text, [&](const utf8::CodeUnits& units) { return encode(units, add_special_tokens); });
}

namespace {

// The vocabulary texts of ids, as text; ids without one are left out.
std::vector<std::string> texts_of(const TalvikTokenizer& tokenizer, const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> tokens;
  for (const std::uint32_t id : ids) {
    // Ids with no vocabulary text are dropped, and each text goes through to_valid_lossy, so the
    // strings are valid UTF-8 even when a token holds only part of a character.
    if (const std::string* token = tokenizer.id_to_token(id)) tokens.push_back(utf8::to_valid_lossy(*token));
  }
  return tokens;
}

}  // namespace

std::vector<std::string> TalvikTokenizer::tokenize(const utf8::CodeUnits& text) const {
  return texts_of(*this, encode(text, false));
}

std::vector<std::string> TalvikTokenizer::tokenize(std::string_view text) const {
  return texts_of(*this, encode(text, false));
}

parallel::Outcome TalvikTokenizer::encode_batch(std::span<const utf8::CodeUnits> texts,
                                                                           bool add_special_tokens, IdsForm form,
                                                                           const parallel::ThreadRequest& threads,
                                                                           parallel::ChunkSinkFor<IdsChunk> sink) const {
  std::size_t chars = 0;
  for (const utf8::CodeUnits& text : texts) chars += text.length;
  // The split into chunks weighs both the number of texts and their total code units.
  const parallel::Chunking chunking = parallel::chunking_for(threads, texts.size(), chars);
  // Fills chunk k with its texts in order. In List form ids append straight to chunk.ids and ends
  // gets each text's end offset in it. In JSON form each text is encoded into the reused vector,
  // written as one array, and ends gets offsets into chunk.json.
  const auto fill = [&](std::size_t k, IdsChunk& chunk) {
    chunk.first_text = chunking.begin(k);
    std::vector<std::uint32_t> ids;  // of one text, in the JSON form
    for (std::size_t i = chunking.begin(k); i < chunking.end(k); ++i) {
      if (form == IdsForm::List) {
        encode_into(texts[i], add_special_tokens, chunk.ids);
        chunk.ends.push_back(chunk.ids.size());
        continue;
      }
      ids.clear();
      encode_into(texts[i], add_special_tokens, ids);
      append_json(chunk.json, ids);
      chunk.ends.push_back(chunk.json.size());
    }
  };
  return parallel::run_in_order<IdsChunk>(threads, chunking, fill, sink);
}

// ---- ids to text --------------------------------------------------------------------

void TalvikTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens, std::u32string& out,
                             char32_t& max_char) const {
  std::string joined;
  for (const std::uint32_t id : ids) {
    // With skip_special_tokens, pad, BOS and EOS ids add no text.
    if (skip_special_tokens && (id == kPadId || id == kBosId || id == kEosId)) continue;
    // Ids without a vocabulary text are left out.
    if (const std::string* token = id_to_token(id)) joined += *token;
  }
  scratch::Buffer text;
  char32_t text_max = 0;
  // Token texts are joined as bytes before being read as code points, so a character split over
  // two tokens comes back whole.
  utf8::append_code_points(text.text(), joined, text_max);
  // The decoder appends to out and updates max_char, so callers can decode several id lists into
  // one buffer.
  decoder_.decode(std::span<const char32_t>(text.text()), out, max_char);
}

std::string TalvikTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  scratch::Buffer points;
  char32_t max_char = 0;
  decode(ids, skip_special_tokens, points.text(), max_char);
  std::string out;
  utf8::append_utf8(out, std::span<const char32_t>(points.text()));
  return out;
}

parallel::Outcome TalvikTokenizer::decode_batch(
    std::span<const std::span<const std::uint32_t>> batch, bool skip_special_tokens,
    const parallel::ThreadRequest& threads, parallel::ChunkSinkFor<BatchChunk> sink) const {
  std::size_t ids = 0;
  for (const auto list : batch) ids += list.size();
  const parallel::Chunking chunking = parallel::chunking_for(threads, batch.size(), ids);
  const auto fill = [&](std::size_t k, BatchChunk& chunk) {
    chunk.first_text = chunking.begin(k);
    for (std::size_t i = chunking.begin(k); i < chunking.end(k); ++i) {
      char32_t max_char = 0;
      // Each list's code points go onto the chunk's shared buffer, and close ends that text with
      // its largest code point.
      decode(batch[i], skip_special_tokens, chunk.results.points, max_char);
      chunk.results.close(max_char);
    }
  };
  return parallel::run_in_order<BatchChunk>(threads, chunking, fill, sink);
}

}  // namespace talvik
