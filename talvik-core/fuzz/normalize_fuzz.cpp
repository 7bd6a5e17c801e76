// Normalization at every level and in every settings mode, on any bytes:
// nothing crashes or reads out of bounds; the levels and the per-character
// pass never lengthen a text, nor does the full pipeline without a Unicode
// form (NFC and NFKC may); on well-formed text a second pass at a level
// changes nothing, and the kernel over the text's narrowest units gives the
// code points of the UTF-8 operation. (On ill-formed bytes a second pass may
// change something: removing a character can put a stray lead byte next to a
// stray continuation byte, which then read as a new character that the second
// pass folds.)
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "talvik/text/normalize.hpp"
#include "talvik/text/utf8.hpp"

namespace {

// The kernel over the units that a host string would hold the text in.
std::u32string kernel_on_units(const talvik::Normalizer& normalizer, const talvik::utf8::WideText& wide) {
  std::u32string out;
  char32_t max_char = 0;
  const auto run = [&](const auto* units) {
    normalizer.apply_units(std::span(units, wide.length), out, max_char);
  };
  if (wide.width() == 1) {
    run(reinterpret_cast<const std::uint8_t*>(wide.units.data()));
  } else if (wide.width() == 2) {
    std::vector<std::uint16_t> units(wide.length);
    std::memcpy(units.data(), wide.units.data(), 2 * wide.length);
    run(units.data());
  } else {
    std::vector<char32_t> units(wide.length);
    std::memcpy(units.data(), wide.units.data(), 4 * wide.length);
    run(units.data());
  }
  return out;
}

void require_units_agree(const talvik::Normalizer& normalizer, const talvik::utf8::WideText& wide,
                         const std::string& utf8_result) {
  std::u32string expected;
  char32_t ignored = 0;
  talvik::utf8::append_code_points(expected, utf8_result, ignored);
  fuzz::require(kernel_on_units(normalizer, wide) == expected, "the kernel on units agrees with the UTF-8 operation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the settings; the rest is the text.
  const std::uint8_t a = data[0];
  const std::uint8_t b = data[1];
  const std::string_view text = fuzz::as_text(data + 2, size - 2);
  const bool well_formed = talvik::utf8::is_valid(text);
  const talvik::utf8::WideText wide = talvik::utf8::to_wide(text);

  for (const auto level : {talvik::NormalizationLevel::Light, talvik::NormalizationLevel::Medium,
                           talvik::NormalizationLevel::Aggressive}) {
    const std::string once = talvik::normalize_with_level(text, level);
    fuzz::require(once.size() <= text.size(), "a level never lengthens a text");
    if (well_formed) {
      fuzz::require(talvik::normalize_with_level(once, level) == once, "a level is idempotent");
      require_units_agree(talvik::Normalizer(level), wide, once);
    }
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

  const std::string chars = talvik::normalize_chars(text, s);
  fuzz::require(chars.size() <= text.size(), "the per-character pass never lengthens a text");
  const std::string full = talvik::normalize_with_settings(text, s);
  if (s.unicode_form == 0) fuzz::require(full.size() <= text.size(), "without a Unicode form nothing lengthens");
  if (well_formed) {
    require_units_agree(talvik::Normalizer::per_character(s), wide, chars);
    require_units_agree(talvik::Normalizer::full(s), wide, full);
  }
  return 0;
}
