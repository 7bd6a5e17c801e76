// The encoder's protected path end to end on any text, with a morpheme map
// from the input and any level (protect_fuzz covers the scanners and the
// protector alone). A flag byte chooses the switches (bit 0 URLs, 1 e-mail, 2 paths, 3
// emoji runs, 4 control characters kept, 5 a length limit of the next byte,
// 6-7 the level); then the map (entries separated by 0x00, morpheme and code
// by 0x01), 0x02 0x02, and the text.
//
// Nothing crashes; encode() is encode_protected() or, past the length limit,
// the text itself. Where no span is found the path is the direct path on the
// text without its control characters. Where neither the text nor the map
// can make or break a placeholder (no U+E800..U+E8FF anywhere, no morpheme of
// ASCII letters and digits alone), every placeholder is restored: none is left
// in the output and the spans come out in their order.
#include <algorithm>
#include <string>

#include "codec/protect.hpp"
#include "fuzz.hpp"
#include "talvik/codec/encoder.hpp"
#include "talvik/text/utf8.hpp"

namespace {

// U+E800..U+E8FF, the placeholders' characters: EE A0..A3 xx.
bool holds_placeholder_range(std::string_view s) {
  for (std::size_t i = s.find('\xEE'); i != std::string_view::npos; i = s.find('\xEE', i + 1)) {
    if (i + 1 < s.size()) {
      const auto b = static_cast<unsigned char>(s[i + 1]);
      if (b >= 0xA0 && b <= 0xA3) return true;
    }
  }
  return false;
}

bool ascii_alnum_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// What the path keeps of the text before protecting it (step "control characters").
std::string without_controls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
      ++i;
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      i += 2;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  talvik::MorphemeMap map;
  bool map_keeps_placeholders = true;
  const auto read = fuzz::read_map_and_text(fuzz::as_text(data + 2, size - 2), [&](std::string_view key,
                                                                                  std::string_view code) {
    if (!talvik::utf8::is_valid(key) || !talvik::utf8::is_valid(code) || holds_placeholder_range(key) ||
        holds_placeholder_range(code) || ascii_alnum_only(key)) {
      map_keeps_placeholders = false;
    }
    map.insert(std::string(key), std::string(code));
  });
  if (!read) return 0;
  const std::string_view text = *read;

  talvik::EncoderOptions options;
  options.protect_urls = flags & 1;
  options.protect_emails = flags & 2;
  options.protect_paths = flags & 4;
  options.preserve_emoji = flags & 8;
  options.strip_control_chars = !(flags & 16);
  if (flags & 32) options.max_input_length = data[1];
  const auto level = static_cast<talvik::NormalizationLevel>((flags >> 6) % 3);
  if (!options.any_protection()) options.protect_urls = true;

  const talvik::SarfEncoder encoder(map, talvik::Normalizer(level), options);
  const auto result = encoder.encode_protected(text);
  const std::string through_encode = encoder.encode(text);
  if (!result) {
    fuzz::require(options.max_input_length && text.size() > *options.max_input_length,
                  "only the length limit fails");
    fuzz::require(through_encode == text, "past the length limit encode gives the text back");
    return 0;
  }
  fuzz::require(through_encode == *result, "encode takes the protected path");

  const std::string clean = options.strip_control_chars ? without_controls(text) : std::string(text);
  talvik::SpanProtector protector(options.protect_urls, options.protect_emails, options.protect_paths);
  static_cast<void>(protector.protect(clean));
  const auto& spans = protector.spans();
  for (std::size_t k = 0; k < spans.size(); ++k) {
    fuzz::require(!spans[k].text.empty() && spans[k].start < spans[k].end && spans[k].end <= clean.size() &&
                      clean.substr(spans[k].start, spans[k].end - spans[k].start) == spans[k].text,
                  "a span is a non-empty piece of the text");
    // Numbered from the end of the text, and never overlapping.
    if (k > 0) fuzz::require(spans[k].end <= spans[k - 1].start, "spans do not overlap");
  }

  if (spans.empty() && (!options.preserve_emoji || map.empty())) {
    const talvik::SarfEncoder direct(map, talvik::Normalizer(level));
    fuzz::require(*result == direct.encode(clean), "without a span the protected path is the direct path");
  }

  if (map_keeps_placeholders && talvik::utf8::is_valid(text) && !holds_placeholder_range(text)) {
    fuzz::require(!holds_placeholder_range(*result), "every placeholder is restored");
    std::size_t at = 0;
    for (std::size_t k = spans.size(); k-- > 0;) {
      const std::size_t found = result->find(spans[k].text, at);
      fuzz::require(found != std::string::npos, "every span comes out as it went in, in order");
      at = found + spans[k].text.size();
    }
  }
  return 0;
}
