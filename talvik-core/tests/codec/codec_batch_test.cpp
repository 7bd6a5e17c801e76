/*
 * Runs SarfCodec::run_batch over texts stored in 8-, 16- and 32-bit units and checks what its sink
 * receives against the single-text encode, decode and roundtrip. Each sink call gets a span of
 * ready chunks and a flag for the last call; the reply either takes them or stops the batch. The
 * tests cover chunk order and contiguity, the max char of each result, a stop on the first call,
 * an empty batch, and concurrent use of one codec and a copy of it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "talvik/codec/codec.hpp"

namespace {

using support::utf8_of;
using talvik::BatchChunk;
using talvik::BatchOp;
using talvik::parallel::Outcome;
using talvik::utf8::CodeUnits;

// Two codes: one in the BMP private use area and one in plane 15, so results fall into different
// width classes.
talvik::SarfCodec make_codec() {
  talvik::MorphemeMap map;
  map.insert("ab", "\xEE\x80\x80");                                     // U+E000
  map.insert("\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8", "\xF3\xB0\x80\x81");  // U+F0001
  return talvik::SarfCodec(std::move(map), talvik::NormalizationLevel::Medium);
}

// Texts in every storage width, as a host string would hand them over.
struct Texts {
  std::vector<std::string> narrow;
  std::vector<std::u16string> wide;
  std::vector<std::u32string> widest;
  std::vector<CodeUnits> units;
  std::vector<std::string> utf8;

  // Each copy adds four texts, so 700 copies give 2800. The units views point into the strings, so
  // they are taken only after every string has been pushed. utf8 follows the order of units (all
  // narrow, then wide, then widest), so index i names the same text in both.
  explicit Texts(std::size_t copies) {
    for (std::size_t k = 0; k < copies; ++k) {
      narrow.push_back("xab caf\xE9 " + std::to_string(k));
      wide.push_back(u"\u0643\u062A\u0627\u0628 \u064E\u0627\u0644ab");
      widest.push_back(U"\U0001F600\U000F0001\uE000 ab");
      narrow.push_back("");
    }
    for (const auto& t : narrow) units.push_back({t.data(), t.size(), 1});
    for (const auto& t : wide) units.push_back({t.data(), t.size(), 2});
    for (const auto& t : widest) units.push_back({t.data(), t.size(), 4});
    for (const CodeUnits& u : units) {
      std::string s;
      talvik::utf8::append_utf8(s, u);
      utf8.push_back(std::move(s));
    }
  }
};

// Every operation with every kind of pool: chunks reach the sink in order,
// contiguous, each text's results equal to the single call's, with its max
// char; the last call comes once, at the end.
TEST(CodecBatch, ChunksArriveInOrderWithTheSingleCallResults) {
  const talvik::SarfCodec codec = make_codec();
  const Texts texts(700);
  // nullopt and the pool sizes 1 to 3 each drive the same batch.
  const std::optional<std::uint64_t> requests[] = {std::nullopt, 1, 2, 3};
  for (const BatchOp op : {BatchOp::Encode, BatchOp::Decode, BatchOp::Roundtrip}) {
    for (const auto& request : requests) {
      std::size_t next_text = 0;
      int last_calls = 0;
      bool after_last = false;
      std::vector<std::string> got, got_decoded;
      std::vector<bool> got_matches;
      const auto sink = [&](std::span<const BatchChunk> ready, bool last) {
        // Set if the sink is called again after a last call; the test expects this never to
        // happen.
        after_last |= last_calls > 0;
        last_calls += last ? 1 : 0;
        for (const BatchChunk& chunk : ready) {
          EXPECT_EQ(chunk.first_text, next_text);
          for (std::size_t r = 0; r < chunk.results.size(); ++r) {
            const std::u32string_view points = chunk.results[r];
            // 0xFF and 0xFFFF are all-ones masks, so the OR passes one exactly when some code
            // point does. For example, 0xE9 | 0x41 = 0xE9 stays Latin-1, and the OR then has the
            // same width class as the true maximum.
            std::uint32_t bits = 0;
            for (const char32_t c : points) bits |= c;
            // The max char gives the narrowest width that holds the result.
            EXPECT_EQ(talvik::utf8::width_class(chunk.results.max_chars[r]), talvik::utf8::width_class(bits));
            got.push_back(utf8_of(points));
            if (op == BatchOp::Roundtrip) {
              got_decoded.push_back(utf8_of(chunk.decoded[r]));
              got_matches.push_back(chunk.matches[r] != 0);
            }
          }
          // The next chunk must start where this one ended; this is what EXPECT_EQ on first_text
          // checks.
          next_text += chunk.results.size();
        }
        return talvik::SarfCodec::SinkReply::Took;
      };
      EXPECT_EQ(codec.run_batch(op, texts.units, {request, 2}, sink), Outcome::Finished);
      EXPECT_EQ(last_calls, 1);
      EXPECT_FALSE(after_last);
      ASSERT_EQ(got.size(), texts.utf8.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& text = texts.utf8[i];
        if (op == BatchOp::Encode) {
          ASSERT_EQ(got[i], codec.encode(text)) << i;
        } else if (op == BatchOp::Decode) {
          ASSERT_EQ(got[i], codec.decode(text)) << i;
        } else {
          const talvik::RoundtripResult r = codec.roundtrip(text);
          ASSERT_EQ(got[i], r.expected) << i;
          ASSERT_EQ(got_decoded[i], r.decoded) << i;
          ASSERT_EQ(got_matches[i], r.matches) << i;
        }
      }
    }
  }
}

TEST(CodecBatch, AFalseSinkStopsTheBatch) {
  const talvik::SarfCodec codec = make_codec();
  const Texts texts(5000);
  int calls = 0;
  // The sink replies Stop on its very first call.
  const auto end = codec.run_batch(BatchOp::Encode, texts.units, {2, 2},
                                   [&](std::span<const BatchChunk>, bool) {
                                     ++calls;
                                     return talvik::SarfCodec::SinkReply::Stop;
                                   });
  EXPECT_EQ(end, Outcome::Stopped);
  EXPECT_EQ(calls, 1);  // nothing more after a stop, not even a last call
}

TEST(CodecBatch, AnEmptyBatchMakesOneLastCall) {
  const talvik::SarfCodec codec = make_codec();
  int calls = 0;
  const auto end = codec.run_batch(BatchOp::Roundtrip, {}, {0, 2}, [&](std::span<const BatchChunk> ready, bool last) {
    ++calls;
    EXPECT_TRUE(ready.empty());
    EXPECT_TRUE(last);
    return talvik::SarfCodec::SinkReply::Took;
  });
  EXPECT_EQ(end, Outcome::Finished);
  EXPECT_EQ(calls, 1);
}

// Many threads on one codec and on a copy of it all get what a separate
// encoder and decoder give.
TEST(SarfCodec, ThreadsAndCopiesAgree) {
  const std::u32string letters = U"\u0627\u0628\u062A\u062B\u062C\u062D\u062E\u062F";
  talvik::MorphemeMap map;
  std::vector<std::string> texts;
  for (std::uint32_t k = 0; k < 3000; ++k) {
    std::u32string key;
    // The key is k + 1 written in base 8 with the letters as digits, lowest digit first; k = 8
    // gives 9 = 11 in octal, so two letters[1]. The keys are distinct, and each maps to U+F0000 +
    // k.
    for (std::uint32_t v = k + 1; v != 0; v /= 8) key += letters[v % 8];
    map.insert(utf8_of(key), utf8_of(std::u32string(1, 0xF0000 + k)));
    // The text ends with key.substr(1) followed by key, so a whole key sits next to its own tail.
    if (k % 25 == 0) texts.push_back(utf8_of(key + U" " + key.substr(1) + key));
  }
  // The reference encoder and decoder are built before the map is moved into the codec.
  const talvik::SarfEncoder encoder(map, talvik::Normalizer(talvik::NormalizationLevel::Medium));
  const talvik::SarfDecoder decoder(map);
  const talvik::SarfCodec codec(std::move(map), talvik::NormalizationLevel::Medium);
  const talvik::SarfCodec copy = codec;

  constexpr int kThreads = 6;
  // All threads are released together, so that their calls overlap.
  std::latch start(kThreads);
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the original and odd ones the copy; threads whose number divides by 3
      // check the decode of the encode instead.
      const talvik::SarfCodec& c = t % 2 == 0 ? codec : copy;
      start.arrive_and_wait();
      for (const std::string& text : texts) {
        got[t].push_back(t % 3 == 0 ? c.decode(c.encode(text)) : c.encode(text));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string encoded = encoder.encode(texts[i]);
      ASSERT_EQ(got[t][i], t % 3 == 0 ? decoder.decode(encoded) : encoded) << t << " " << i;
    }
  }
  // Concurrent use must leave both maps equal.
  EXPECT_EQ(codec.map(), copy.map());
}

}  // namespace
