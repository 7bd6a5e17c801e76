// The tries and the decoder through a codec built from the input itself: the
// input's first part is a map (entries separated by 0x00, key and code by
// 0x01), the rest a text. Encode, decode and the roundtrip never crash, and
// the roundtrip reports exactly what decode(encode(text)) gives.
#include "fuzz.hpp"
#include "talvik/codec/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talvik::MorphemeMap map;
  const auto read = fuzz::read_map_and_text(fuzz::as_text(data, size), [&](std::string_view key, std::string_view code) {
    map.insert(std::string(key), std::string(code));
  });
  if (!read) return 0;
  const std::string_view text = *read;
  for (const auto level : {talvik::NormalizationLevel::Light, talvik::NormalizationLevel::Aggressive}) {
    const talvik::SarfCodec codec(map, level);
    const std::string encoded = codec.encode(text);
    const std::string decoded = codec.decode(encoded);
    const talvik::RoundtripResult r = codec.roundtrip(text);
    fuzz::require(r.expected == codec.normalize(text), "the roundtrip's expected text is the normalized text");
    fuzz::require(r.decoded == decoded, "the roundtrip decodes what encode gives");
    fuzz::require(r.matches == (r.expected == r.decoded), "the roundtrip's verdict compares the two");
    static_cast<void>(codec.decode(text));
  }
  return 0;
}
