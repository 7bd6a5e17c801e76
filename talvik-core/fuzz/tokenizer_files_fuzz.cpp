// The readers of the tokenizer directory's three files ("vocab.json",
// "merges.json", "morphemes.json"), on any bytes: each either reads the text or
// gives a fault with a message and a position. A file that reads is written
// back in the saved layout by a tokenizer built from it, and that text reads
// again to the same content. The first byte chooses the file; the rest is its
// text.
#include "fuzz.hpp"
#include "talvik/text/utf8.hpp"
#include "tokenizer/files.hpp"

namespace {

template <class T>
bool read_or_fault(const talvik::Result<T>& parsed) {
  if (parsed) return true;
  fuzz::require(!parsed.error().message().empty(), "a fault has a message");
  fuzz::require(parsed.error().line() >= 1 && parsed.error().column() >= 1, "a reader fault has a position");
  return false;
}

void check_vocab(std::string_view text) {
  auto vocab = talvik::parse_vocab(text);
  if (!read_or_fault(vocab)) return;
  const talvik::TalvikTokenizer tokenizer(std::move(*vocab), {}, {});
  const auto written = tokenizer.vocab_json();
  fuzz::require(written.has_value(), "a vocabulary read from text can be written");
  auto again = talvik::parse_vocab(*written);
  fuzz::require(again.has_value(), "a written vocabulary reads again");
  const talvik::TalvikTokenizer reread(std::move(*again), {}, {});
  fuzz::require(reread.vocab() == tokenizer.vocab(), "writing and reading again keeps the vocabulary");
  for (const auto& [token, id] : tokenizer.vocab()) {
    const std::string* back = tokenizer.id_to_token(id);
    fuzz::require(back != nullptr, "every id of the vocabulary has a text");
  }
}

void check_merges(std::string_view text) {
  auto merges = talvik::parse_merges(text);
  if (!read_or_fault(merges)) return;
  const talvik::TalvikTokenizer tokenizer({}, std::move(*merges), {});
  const auto written = tokenizer.merges_json();
  fuzz::require(written.has_value(), "a merge list read from text can be written");
  const auto again = talvik::parse_merges(*written);
  fuzz::require(again.has_value() && *again == tokenizer.merges(), "writing and reading again keeps the merge list");
}

void check_morphemes(std::string_view text) {
  auto map = talvik::parse_morphemes(text);
  if (!read_or_fault(map)) return;
  for (const auto& [morpheme, code] : *map) {
    fuzz::require(talvik::utf8::is_valid(code) && talvik::utf8::count_code_points(code) == 1,
                  "every code is one character");
  }
  const talvik::TalvikTokenizer tokenizer({}, {}, std::move(*map));
  const auto written = tokenizer.morphemes_json();
  fuzz::require(written.has_value(), "a morpheme table read from text can be written");
  const auto again = talvik::parse_morphemes(*written);
  fuzz::require(again.has_value() && *again == tokenizer.morpheme_map(),
                "writing and reading again keeps the morpheme table");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_vocab(text); break;
    case 1: check_merges(text); break;
    default: check_morphemes(text); break;
  }
  return 0;
}
