// The tokenizer directory: "vocab.json", "merges.json" and "morphemes.json",
// read with positions in every fault and written in the two-space layout.
#include "tokenizer/files.hpp"

#include <algorithm>
#include <filesystem>

#include "files/fileio.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

// These names are joined to the directory both by load() when reading and by save_pretrained()
// when writing, so the files read are the files written.
constexpr std::string_view kVocabFile = "vocab.json";
constexpr std::string_view kMergesFile = "merges.json";
constexpr std::string_view kMorphemesFile = "morphemes.json";

// The shape strings only go into the reader's error messages; kFieldNames gives the object keys,
// and a key's index picks the branch in field(): 0 is the pair, 1 the result and 2 the rank, which
// is also the order of the array form.
constexpr std::string_view kRuleShape = "struct MergeRule";
constexpr std::string_view kRuleArrayShape = "struct MergeRule with 3 elements";
constexpr std::string_view kPairShape = "a tuple of size 2";
constexpr std::string_view kFieldNames[] = {"pair", "result", "rank"};

// Reads the merge list: an array of rules, each an object with "pair",
// "result" and "rank" or an array of those three in that order.
class MergesParser {
 public:
  explicit MergesParser(std::string_view text) : reader_(text) {}

  // A rule is emplaced before it is read, so that the callback fills the element in place. Ranks
  // are taken as written, not from the rule's position in the list.
  Result<std::vector<MergeRule>> run() {
    TALVIK_TRY(reader_.begin_array("a sequence"));
    std::vector<MergeRule> rules;
    while (TALVIK_TRY(reader_.next_element())) {
      MergeRule& rule = rules.emplace_back();
      TALVIK_TRY(reader_.read_struct(kFieldNames, kRuleShape, kRuleArrayShape,
                                     [&](std::size_t i) { return field(i, rule); }));
    }
    TALVIK_TRY(reader_.finish());
    return rules;
  }

 private:
  // Token bytes are stored as JSON arrays of numbers, as write_bytes() produces them, so byte
  // strings that are not valid UTF-8 round-trip.
  Result<void> bytes(std::string& out) { return reader_.read_byte_array(out, "a sequence"); }

  Result<void> field(std::size_t index, MergeRule& rule) {
    switch (index) {
      case 0:
        // The pair is a two-element tuple; k picks whether the bytes go to the first or the second
        // part.
        return reader_.read_tuple(2, kPairShape, kPairShape,
                                  [&](std::size_t k) { return bytes(k == 0 ? rule.pair.first : rule.pair.second); });
      case 1:
        return bytes(rule.result);
      default:
        // read_uint bounds the value by kU32Max, so the narrowing cast keeps it exactly.
        rule.rank = static_cast<std::uint32_t>(TALVIK_TRY(reader_.read_uint(json::kU32Max)));
        return {};
    }
  }

  json::Reader reader_;
};

// Reads one file and parses it; the first fault is the error.
template <class Parse>
auto load(const std::filesystem::path& directory, std::string_view file, Parse parse)
    -> decltype(parse(std::string_view{})) {
  // The file text lives only for this call. The parsers copy what they keep into std::string
  // values, so nothing they return points into it.
  const std::string text = TALVIK_TRY(read_text_file((directory / file).string()));
  return parse(std::string_view(text));
}

// Each byte is written as its unsigned value from 0 to 255; "é" (C3 A9) becomes [195, 169].
void write_bytes(json::Writer& writer, std::string_view bytes) {
  writer.begin_array();
  for (const char byte : bytes) writer.number(static_cast<unsigned char>(byte));
  writer.end_array();
}

}  // namespace

// ---- parsing ---------------------------------------------------------------------

Result<std::vector<TalvikTokenizer::VocabEntry>> parse_vocab(std::string_view text) {
  json::Reader reader(text);
  TALVIK_TRY(reader.begin_object("a map"));
  std::vector<TalvikTokenizer::VocabEntry> entries;
  // Every member takes at least two quotation marks.
  entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '"')) / 2);
  std::string_view name;
  while (TALVIK_TRY(reader.next_member(name))) {
    std::string token(name);
    const std::uint64_t id = TALVIK_TRY(reader.read_uint(json::kU32Max));
    // Duplicate names stay as separate entries here. The constructor keeps one entry per text,
    // with the last id.
    entries.emplace_back(std::move(token), static_cast<std::uint32_t>(id));
  }
  TALVIK_TRY(reader.finish());
  return entries;
}

Result<std::vector<MergeRule>> parse_merges(std::string_view text) { return MergesParser(text).run(); }

Result<MorphemeMap> parse_morphemes(std::string_view text) {
  json::Reader reader(text);
  TALVIK_TRY(reader.begin_object("a map"));
  MorphemeMap map;
  std::string_view name;
  while (TALVIK_TRY(reader.next_member(name))) {
    std::string morpheme(name);
    (void)reader.peek();
    const std::size_t value_offset = reader.offset();
    const std::string_view code = TALVIK_TRY(reader.read_string("a character"));
    // A code counts as one character only when it is non-empty, its first code point decodes as
    // valid, and that code point spans the whole string; "ab" fails because the decoded length 1
    // is not 2.
    const bool one_character =
        !code.empty() && utf8::decode(code, 0).valid && utf8::decode(code, 0).len == code.size();
    if (!one_character) {
      std::string message = "invalid value: string ";
      json::append_string(message, code);
      message += ", expected a character";
      return std::unexpected(reader.error_at(value_offset, std::move(message)));
    }
    map.insert(std::move(morpheme), std::string(code));
  }
  TALVIK_TRY(reader.finish());
  return map;
}

// ---- writing ---------------------------------------------------------------------

Result<std::string> TalvikTokenizer::vocab_json() const {
  json::Writer writer(json::Writer::Layout::Pretty);
  std::size_t estimate = 2;
  // The estimate is a reserve hint of 20 bytes per entry beyond its text, for the quotes, colon,
  // indentation and id digits.
  for (const auto& [text, id] : vocab_) estimate += text.size() + 20;
  writer.reserve(estimate);
  writer.begin_object();
  for (const auto& [text, id] : vocab_) {
    writer.name(text);
    writer.number(id);
  }
  writer.end_object();
  return std::move(writer).finish();
}

Result<std::string> TalvikTokenizer::merges_json() const {
  json::Writer writer(json::Writer::Layout::Pretty);
  std::size_t estimate = 2;
  for (const MergeRule& rule : merges_) {
    // Each token byte becomes a number of up to three digits plus separators, hence the generous
    // factor per byte.
    estimate += 120 + 12 * (rule.pair.first.size() + rule.pair.second.size() + rule.result.size());
  }
  writer.reserve(estimate);
  writer.begin_array();
  for (const MergeRule& rule : merges_) {
    writer.begin_object();
    writer.name("pair");
    writer.begin_array();
    write_bytes(writer, rule.pair.first);
    write_bytes(writer, rule.pair.second);
    writer.end_array();
    writer.name("result");
    write_bytes(writer, rule.result);
    writer.name("rank");
    writer.number(rule.rank);
    writer.end_object();
  }
  writer.end_array();
  return std::move(writer).finish();
}

Result<std::string> TalvikTokenizer::morphemes_json() const {
  json::Writer writer(json::Writer::Layout::Pretty);
  writer.begin_object();
  for (const auto& [morpheme, code] : morpheme_map_) {
    writer.name(morpheme);
    writer.string(code);
  }
  writer.end_object();
  return std::move(writer).finish();
}

// ---- the directory -----------------------------------------------------------------

Result<TalvikTokenizer> TalvikTokenizer::from_pretrained(std::string_view directory) {
  const std::filesystem::path dir{std::string(directory)};
  // The files are read in this order. The first failure returns at once, and later files are not
  // read.
  auto vocab = TALVIK_TRY(load(dir, kVocabFile, parse_vocab));
  auto merges = TALVIK_TRY(load(dir, kMergesFile, parse_merges));
  auto morphemes = TALVIK_TRY(load(dir, kMorphemesFile, parse_morphemes));
  // The constructor dedupes the vocabulary and builds the merge model.
  return TalvikTokenizer(std::move(vocab), std::move(merges), std::move(morphemes));
}

Result<void> TalvikTokenizer::save_pretrained(std::string_view directory, bool /*encrypt*/) const {
  const std::filesystem::path dir{std::string(directory)};
  // With an empty directory, no directory is created and the files are written by their bare
  // names.
  if (!dir.empty()) TALVIK_TRY(create_directories(directory));
  using Serializer = Result<std::string> (TalvikTokenizer::*)() const;
  // Each file is paired with its serializer as a member-function pointer, so all three go through
  // one loop.
  const std::pair<std::string_view, Serializer> files[] = {
      {kVocabFile, &TalvikTokenizer::vocab_json},
      {kMergesFile, &TalvikTokenizer::merges_json},
      {kMorphemesFile, &TalvikTokenizer::morphemes_json},
  };
  for (const auto& [name, serialize] : files) {
    // A file is serialized in full before anything of it is written. A failure stops the loop, and
    // files already written in earlier rounds stay as they are.
    const std::string text = TALVIK_TRY((this->*serialize)());
    TALVIK_TRY(write_file_atomic((dir / name).string(), text));
  }
  return {};
}

}  // namespace talvik
