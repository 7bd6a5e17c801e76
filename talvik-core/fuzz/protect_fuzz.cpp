// The span scanners, the span protector and the encoder's protected path on
// arbitrary bytes. The first byte picks the switches (bit 0 URLs, 1 e-mail,
// 2 paths, 3 emoji runs, 4 keep control characters) and, in its top three
// bits, a length limit; the rest is the text. Every scanner's matches lie in
// the text, in order and apart; protect then restore gives the text back
// unless it already held a placeholder's lead bytes; the encoder returns an
// over-long text unchanged.
#include <algorithm>
#include <string>

#include "codec/protect.hpp"
#include "fuzz.hpp"
#include "talvik/codec/encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  for (const auto kind : {talvik::SpanKind::Url, talvik::SpanKind::Email, talvik::SpanKind::WinPath,
                          talvik::SpanKind::UnixPath}) {
    std::size_t previous_end = 0;
    for (const talvik::SpanMatch& m : talvik::find_all_spans(kind, text)) {
      fuzz::require(previous_end <= m.start && m.start < m.end && m.end <= text.size(),
                    "matches are non-empty, inside the text, in order and apart");
      previous_end = m.end;
    }
  }

  talvik::SpanProtector protector((flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0);
  const std::string protected_text = protector.protect(text);
  for (const talvik::ProtectedSpan& span : protector.spans()) {
    fuzz::require(span.start < span.end && span.end <= text.size() &&
                      text.substr(span.start, span.end - span.start) == span.text,
                  "a span holds the bytes it was cut from");
  }
  const bool holds_placeholder_lead = text.find("\xEE\xA0") != std::string_view::npos;
  if (!holds_placeholder_lead) {
    fuzz::require(protector.restore(protected_text) == text, "restore undoes protect");
  }

  talvik::MorphemeMap map;
  map.insert("\xD8\xA7\xD9\x84", "\xEE\x80\x80");
  map.insert("a", "\xEE\x80\x81");
  map.insert("0", "\xEE\x80\x82");
  talvik::EncoderOptions options;
  options.protect_urls = true;  // at least one switch, so the protected path runs
  options.protect_emails = (flags & 2) != 0;
  options.protect_paths = (flags & 4) != 0;
  options.preserve_emoji = (flags & 8) != 0;
  options.strip_control_chars = (flags & 16) == 0;
  if (flags >> 5) options.max_input_length = (flags >> 5) * 8;
  const talvik::SarfEncoder encoder(map, talvik::Normalizer(talvik::NormalizationLevel::Medium), options);
  const std::string encoded = encoder.encode(text);
  if (options.max_input_length && text.size() > *options.max_input_length) {
    fuzz::require(encoded == text, "an over-long text comes back unchanged");
  }
  return 0;
}
