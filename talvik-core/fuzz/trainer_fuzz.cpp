// The trainer on texts and a morpheme map from the input, checked against
// what it promises: dense ids starting with the four special texts, every
// token well-formed text, and final token counts equal to those of encode()
// over the same lines with the model it learned (so no learned rule joins two
// pieces, and every piece ended where encode ends).
//
// Input: a flag byte (bits 0-1 min_frequency, bit 2 morpheme_boundaries,
// bits 3-4 max_token_length, 0 for none), then the map and the text as
// fuzz::read_map_and_text reads them (codes that are not one character are
// left out); the text is the corpus, cut into lines at "\n".
#include <map>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "talvik/tokenizer/trainer.hpp"
#include "talvik/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  talvik::MorphemeMap map;
  const auto text = fuzz::read_map_and_text(fuzz::as_text(data + 1, size - 1), [&](auto key, auto code) {
    if (!code.empty() && talvik::utf8::is_valid(code) && talvik::utf8::count_code_points(code) == 1) {
      map.insert(std::string(key), std::string(code));
    }
  });
  if (!text || !talvik::utf8::is_valid(*text)) return 0;  // texts come from Python strs
  talvik::TrainerSettings settings;
  settings.min_frequency = flags & 3;
  settings.morpheme_boundaries = (flags & 4) != 0;
  settings.max_token_length = (flags >> 3) & 3;
  settings.vocab_size = 400;
  bool given = false;
  const auto source = [&](std::vector<std::string_view>& texts) {
    if (given) return talvik::TextsReply::End;
    given = true;
    texts.push_back(*text);
    return talvik::TextsReply::Batch;
  };
  talvik::TrainingCorpus corpus{{}, source};
  const auto model = talvik::train_bpe(corpus, map, settings, talvik::parallel::ThreadRequest{1, 1});
  if (!model) return 0;  // an empty corpus, or a base alphabet above 400
  for (std::size_t k = 0; k < model->vocab.size(); ++k) {
    fuzz::require(model->vocab[k].second == k, "ids are dense and in order");
    fuzz::require(talvik::utf8::is_valid(model->vocab[k].first), "every token is text");
  }
  fuzz::require(model->vocab[0].first == "<pad>" && model->vocab[3].first == "</s>", "special texts first");
  const talvik::TalvikTokenizer tokenizer(model->vocab, model->merges, map);
  std::vector<std::uint64_t> counts(model->vocab.size(), 0);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    for (const std::uint32_t id : tokenizer.encode(line, false)) counts[id] += 1;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  fuzz::require(counts == model->token_counts, "the trainer's final counts are encode's");
  return 0;
}
