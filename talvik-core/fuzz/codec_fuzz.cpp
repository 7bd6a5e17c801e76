// The tries and the decoder through a codec built from the input itself: the
// input's first part is a map (entries separated by 0x00, key and code by
// 0x01), the rest a text. Encode, decode and the roundtrip never crash, and
// the roundtrip reports exactly what decode(encode(text)) gives.
#include "fuzz.hpp"
#include "talvik/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const std::size_t split = input.find("\x02\x02");
  if (split == std::string_view::npos) return 0;
  std::string_view table = input.substr(0, split);
  const std::string_view text = input.substr(split + 2);

  talvik::MorphemeMap map;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\0'), table.size());
    const std::string_view entry = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    const std::size_t colon = entry.find('\x01');
    if (colon == std::string_view::npos || colon == 0) continue;
    map.insert(std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1)));
  }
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
