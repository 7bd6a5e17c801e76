#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/error.hpp"
#include "talvik/runtime/parallel.hpp"
#include "talvik/tokenizer/tokenizer.hpp"

// Learning a byte-level BPE model from a corpus, for the tokenizer that
// encodes with it: the vocabulary, the ranked merges and the morpheme table
// that TalvikTokenizer is built from.
//
// Training sees the text exactly as encode() merges it: every line goes
// through the tokenizer's own preparation (normalization, morpheme codes),
// and the prepared bytes are cut into pieces before every space. Pieces are
// counted once each; then, merge after merge, the most frequent adjacent pair
// becomes the next rule and every piece is brought to what encode() makes of
// it with all rules so far. So the counts the trainer ends with are those of
// encode() over the same lines.
namespace talvik {

struct TrainerSettings {
  // Entries of the vocabulary at most (the special texts, the base alphabet
  // and the learned tokens); at least the size of the base alphabet.
  std::uint64_t vocab_size = 32000;
  // A character joins the base alphabet, and a pair is learned, only when
  // seen at least this often (0 behaves like 1).
  std::uint64_t min_frequency = 2;
  // Characters (code points) a learned token may hold at most; 0: no limit.
  std::uint64_t max_token_length = 0;
  // Never learn a pair either side of which holds a morpheme code.
  bool morpheme_boundaries = false;
  // Files: ill-formed UTF-8 becomes U+FFFD (as Python's errors="replace")
  // instead of failing with the file and line.
  bool replace_invalid = false;
};

enum class TrainingPhase : std::uint8_t { Read, Count, Merge };

struct TrainingProgress {
  TrainingPhase phase = TrainingPhase::Read;
  std::uint64_t done = 0;   // Read: bytes; Count: distinct pieces; Merge: vocabulary entries
  std::uint64_t total = 0;  // the same unit; 0 when not known
};

// Why learning ended.
enum class TrainingStop : std::uint8_t {
  VocabularyFull,    // vocab_size entries
  BelowFrequency,    // the best pair was seen fewer than min_frequency times
  NoPairs,           // no pair left that may be learned
};

enum class TextsReply : std::uint8_t {
  Batch,  // `texts` holds the next batch
  End,    // no more texts
  Stop,   // the source failed: the trainer stops with kTrainingStopped
};
// A batch of texts beyond the files: fills `texts` with views that stay valid
// until the next call.
using TrainingTexts = parallel::FnRef<TextsReply(std::vector<std::string_view>& texts)>;
// Called on the calling thread only, with the latest figures, every few
// milliseconds at least while the trainer works; false stops it.
using TrainingHook = parallel::FnRef<bool(const TrainingProgress& progress)>;

struct TrainingCorpus {
  std::span<const std::string> files;  // read as UTF-8, cut into lines at "\n" ("\r\n")
  TrainingTexts texts;                 // optional; each text cut into lines the same way
};

struct TrainedModel {
  std::vector<TalvikTokenizer::VocabEntry> vocab;  // ids 0, 1, 2, ... in order
  std::vector<MergeRule> merges;                   // rank = position
  MorphemeMap morpheme_map;
  // Tokens of the training lines under the final model, by id (kUnkId counts
  // the symbols without an entry): what encode() gives over the same lines.
  std::vector<std::uint64_t> token_counts;
  TrainingStop stop = TrainingStop::VocabularyFull;
  std::uint64_t lines = 0;
  std::uint64_t distinct_pieces = 0;
  std::uint64_t base_alphabet = 0;  // special texts, ASCII, corpus characters, morpheme codes
};

// The error text of a training that the hook (or the text source) stopped.
inline constexpr std::string_view kTrainingStopped = "training stopped";

// Trains on the files, then the texts. Errors: Io for a file that cannot be
// read ("cannot read '<path>': <description>"); Encoding for ill-formed UTF-8
// without replace_invalid ("<path>: line N: invalid UTF-8 ..."); Tokenizer
// for an empty corpus, a vocab_size below the base alphabet, a morpheme code
// that is not one character, and kTrainingStopped.
[[nodiscard]] Result<TrainedModel> train_bpe(const TrainingCorpus& corpus, const MorphemeMap& morpheme_map,
                                             const TrainerSettings& settings,
                                             const parallel::ThreadRequest& threads, TrainingHook hook = {});

// Learning alone, from distinct pieces already prepared and counted (what
// train_bpe does after reading): each piece well-formed UTF-8 with at most a
// leading space. Errors as train_bpe's, but for reading.
[[nodiscard]] Result<TrainedModel> learn_bpe(std::span<const std::pair<std::string, std::uint64_t>> pieces,
                                             const MorphemeMap& morpheme_map, const TrainerSettings& settings,
                                             TrainingHook hook = {});

}  // namespace talvik
