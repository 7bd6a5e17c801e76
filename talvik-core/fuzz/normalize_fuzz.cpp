// Normalization at every level and in every settings mode, on any bytes:
// nothing crashes or reads out of bounds; the levels and the per-character
// pass never lengthen a text, nor does the full pipeline without a Unicode
// form (NFC and NFKC may); on well-formed text a second pass at a level
// changes nothing. (On ill-formed bytes it may: removing a character can put
// a stray lead byte next to a stray continuation byte, which then read as a
// new character that the second pass folds.)
#include "fuzz.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the settings; the rest is the text.
  const std::uint8_t a = data[0];
  const std::uint8_t b = data[1];
  const std::string_view text = fuzz::as_text(data + 2, size - 2);
  const bool well_formed = talvik::utf8::is_valid(text);

  for (const auto level : {talvik::NormalizationLevel::Light, talvik::NormalizationLevel::Medium,
                           talvik::NormalizationLevel::Aggressive}) {
    const std::string once = talvik::normalize_with_level(text, level);
    fuzz::require(once.size() <= text.size(), "a level never lengthens a text");
    if (well_formed) fuzz::require(talvik::normalize_with_level(once, level) == once, "a level is idempotent");
  }

  talvik::NormalizationSettings s;
  s.normalize_alef = a & 1;
  s.normalize_taa_marbouta = a & 2;
  s.normalize_alef_maqsura = a & 4;
  s.strip_diacritics = a & 8;
  s.remove_tatweel = a & 16;
  s.normalize_digits = a & 32;
  s.normalize_apostrophes = a & 64;
  s.normalize_dashes = a & 128;
  s.normalize_decimal_separator = b & 1;
  s.unicode_form = static_cast<std::uint8_t>((b >> 1) % 3);
  s.whitespace_mode = static_cast<std::uint8_t>((b >> 3) % 3);
  s.zero_width_mode = static_cast<std::uint8_t>((b >> 5) % 3);
  s.control_char_mode = static_cast<std::uint8_t>((b >> 7) + (a >> 7));

  const std::string chars = talvik::Normalizer::per_character(s)(text);
  fuzz::require(chars.size() <= text.size(), "the per-character pass never lengthens a text");
  fuzz::require(chars == talvik::normalize_chars(text, s), "the normalizer value applies normalize_chars");
  const std::string full = talvik::Normalizer::full(s)(text);
  if (s.unicode_form == 0) fuzz::require(full.size() <= text.size(), "without a Unicode form nothing lengthens");
  return 0;
}
