// Base64: decoding accepts canonical text only, so whatever decodes encodes
// back to exactly the same text; and any bytes survive encode then decode.
#include "files/base64.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto decoded = talvik::base64::decode(text);
  if (decoded) {
    fuzz::require(talvik::base64::encode(*decoded) == text, "decoding accepts canonical text only");
  } else {
    fuzz::require(decoded.error().detail().size() < 200, "messages stay short");
  }
  const std::string encoded = talvik::base64::encode(std::span<const std::uint8_t>(data, size));
  fuzz::require(encoded.size() == talvik::base64::encoded_length(size), "encoded length");
  const auto back = talvik::base64::decode(encoded);
  fuzz::require(back && std::equal(back->begin(), back->end(), data, data + size) && back->size() == size,
                "encode then decode gives the bytes back");
  return 0;
}
