// The tokenizer directory: "vocab.json", "merges.json" and "morphemes.json",
// read with positions in every fault and written in the two-space layout.
#include "tokenizer/files.hpp"

#include <algorithm>
#include <filesystem>

#include "files/fileio.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

constexpr std::string_view kVocabFile = "vocab.json";
constexpr std::string_view kMergesFile = "merges.json";
constexpr std::string_view kMorphemesFile = "morphemes.json";

constexpr std::string_view kRuleShape = "struct MergeRule";
constexpr std::string_view kRuleArrayShape = "struct MergeRule with 3 elements";
constexpr std::string_view kPairShape = "a tuple of size 2";
constexpr std::string_view kFieldNames[] = {"pair", "result", "rank"};
constexpr std::size_t kFieldCount = std::size(kFieldNames);

template <class T>
std::unexpected<json::Error> fault(json::Parsed<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// Reads the merge list: an array of rules, each an object with "pair",
// "result" and "rank" or an array of those three in that order.
class MergesParser {
 public:
  explicit MergesParser(std::string_view text) : reader_(text) {}

  json::Parsed<std::vector<MergeRule>> run() {
    if (auto r = reader_.begin_array("a sequence"); !r) return fault(r);
    std::vector<MergeRule> rules;
    for (;;) {
      auto more = reader_.next_element();
      if (!more) return fault(more);
      if (!*more) break;
      MergeRule& rule = rules.emplace_back();
      json::Parsed<void> read;
      switch (reader_.peek()) {
        case json::ValueKind::Object:
          read = reader_.read_record(kFieldNames, kRuleShape, [&](std::size_t i) { return field(i, rule); });
          break;
        case json::ValueKind::Array:
          read = reader_.read_tuple(kFieldCount, kRuleShape, kRuleArrayShape,
                                    [&](std::size_t i) { return field(i, rule); });
          break;
        default:
          return std::unexpected(reader_.invalid_type(kRuleShape));
      }
      if (!read) return fault(read);
    }
    if (auto r = reader_.finish(); !r) return fault(r);
    return rules;
  }

 private:
  json::Parsed<void> bytes(std::string& out) { return reader_.read_byte_array(out, "a sequence"); }

  json::Parsed<void> field(std::size_t index, MergeRule& rule) {
    switch (index) {
      case 0:
        return reader_.read_tuple(2, kPairShape, kPairShape,
                                  [&](std::size_t k) { return bytes(k == 0 ? rule.pair.first : rule.pair.second); });
      case 1:
        return bytes(rule.result);
      default: {
        auto rank = reader_.read_uint(json::kU32Max);
        if (!rank) return fault(rank);
        rule.rank = static_cast<std::uint32_t>(*rank);
        return {};
      }
    }
  }

  json::Reader reader_;
};

// Reads one file and parses it; the first fault is the error.
template <class Parse>
auto load(const std::filesystem::path& directory, std::string_view file, Parse parse)
    -> Result<typename decltype(parse(std::string_view{}))::value_type> {
  auto text = read_text_file((directory / file).string());
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse(std::string_view(*text));
  if (!parsed) return std::unexpected(parsed.error().to_core_error());
  return std::move(*parsed);
}

Result<std::string> finish(json::Writer&& writer) {
  auto text = std::move(writer).finish();
  if (!text) return std::unexpected(CoreError::json(text.error(), 0, 0));
  return std::move(*text);
}

void write_bytes(json::Writer& writer, std::string_view bytes) {
  writer.begin_array();
  for (const char byte : bytes) writer.number(static_cast<unsigned char>(byte));
  writer.end_array();
}

}  // namespace

// ---- parsing ---------------------------------------------------------------------

json::Parsed<std::vector<TalvikTokenizer::VocabEntry>> parse_vocab(std::string_view text) {
  json::Reader reader(text);
  if (auto r = reader.begin_object("a map"); !r) return fault(r);
  std::vector<TalvikTokenizer::VocabEntry> entries;
  // Every member takes at least two quotation marks.
  entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '"')) / 2);
  std::string_view name;
  for (;;) {
    auto more = reader.next_member(name);
    if (!more) return fault(more);
    if (!*more) break;
    std::string token(name);
    auto id = reader.read_uint(json::kU32Max);
    if (!id) return fault(id);
    entries.emplace_back(std::move(token), static_cast<std::uint32_t>(*id));
  }
  if (auto r = reader.finish(); !r) return fault(r);
  return entries;
}

json::Parsed<std::vector<MergeRule>> parse_merges(std::string_view text) { return MergesParser(text).run(); }

json::Parsed<MorphemeMap> parse_morphemes(std::string_view text) {
  json::Reader reader(text);
  if (auto r = reader.begin_object("a map"); !r) return fault(r);
  MorphemeMap map;
  std::string_view name;
  for (;;) {
    auto more = reader.next_member(name);
    if (!more) return fault(more);
    if (!*more) break;
    std::string morpheme(name);
    (void)reader.peek();
    const std::size_t value_offset = reader.offset();
    auto code = reader.read_string("a character");
    if (!code) return fault(code);
    const bool one_character =
        !code->empty() && utf8::decode(*code, 0).valid && utf8::decode(*code, 0).len == code->size();
    if (!one_character) {
      std::string message = "invalid value: string ";
      json::append_string(message, *code);
      message += ", expected a character";
      return std::unexpected(reader.error_at(value_offset, std::move(message)));
    }
    map.insert(std::move(morpheme), std::string(*code));
  }
  if (auto r = reader.finish(); !r) return fault(r);
  return map;
}

// ---- writing ---------------------------------------------------------------------

Result<std::string> TalvikTokenizer::vocab_json() const {
  json::Writer writer(json::Writer::Layout::Pretty);
  std::size_t estimate = 2;
  for (const auto& [text, id] : vocab_) estimate += text.size() + 20;
  writer.reserve(estimate);
  writer.begin_object();
  for (const auto& [text, id] : vocab_) {
    writer.name(text);
    writer.number(id);
  }
  writer.end_object();
  return finish(std::move(writer));
}

Result<std::string> TalvikTokenizer::merges_json() const {
  json::Writer writer(json::Writer::Layout::Pretty);
  std::size_t estimate = 2;
  for (const MergeRule& rule : merges_) {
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
  return finish(std::move(writer));
}

Result<std::string> TalvikTokenizer::morphemes_json() const {
  json::Writer writer(json::Writer::Layout::Pretty);
  writer.begin_object();
  for (const auto& [morpheme, code] : morpheme_map_) {
    writer.name(morpheme);
    writer.string(code);
  }
  writer.end_object();
  return finish(std::move(writer));
}

// ---- the directory -----------------------------------------------------------------

Result<TalvikTokenizer> TalvikTokenizer::from_pretrained(std::string_view directory) {
  const std::filesystem::path dir{std::string(directory)};
  auto vocab = load(dir, kVocabFile, parse_vocab);
  if (!vocab) return std::unexpected(std::move(vocab.error()));
  auto merges = load(dir, kMergesFile, parse_merges);
  if (!merges) return std::unexpected(std::move(merges.error()));
  auto morphemes = load(dir, kMorphemesFile, parse_morphemes);
  if (!morphemes) return std::unexpected(std::move(morphemes.error()));
  return TalvikTokenizer(std::move(*vocab), std::move(*merges), std::move(*morphemes));
}

Result<void> TalvikTokenizer::save_pretrained(std::string_view directory, bool /*encrypt*/) const {
  const std::filesystem::path dir{std::string(directory)};
  if (!dir.empty()) {
    if (auto made = create_directories(directory); !made) return made;
  }
  using Serializer = Result<std::string> (TalvikTokenizer::*)() const;
  const std::pair<std::string_view, Serializer> files[] = {
      {kVocabFile, &TalvikTokenizer::vocab_json},
      {kMergesFile, &TalvikTokenizer::merges_json},
      {kMorphemesFile, &TalvikTokenizer::morphemes_json},
  };
  for (const auto& [name, serialize] : files) {
    auto text = (this->*serialize)();
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = write_file_atomic((dir / name).string(), *text); !written) return written;
  }
  return {};
}

}  // namespace talvik
