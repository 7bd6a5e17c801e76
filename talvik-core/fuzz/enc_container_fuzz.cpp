// The ".enc" record reader and the decryption behind it: any text either
// gives a record or a Crypto error; a record that parses is written back to
// text that parses to the same fields, and decrypting it never crashes.
#include "files/map_containers.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = talvik::EncryptedMorfMap::parse(fuzz::as_text(data, size));
  if (!record) {
    fuzz::require(record.error().kind() == talvik::ErrorKind::Crypto, "parse faults are Crypto errors");
    fuzz::require(record.error().text().size() < 4096, "messages quote values by a short prefix");
    return 0;
  }
  const auto text = record->to_json();
  if (text) {
    const auto again = talvik::EncryptedMorfMap::parse(*text);
    fuzz::require(again.has_value(), "a written record parses");
    fuzz::require(again->iv == record->iv && again->data == record->data && again->checksum == record->checksum &&
                      again->version == record->version && again->algorithm == record->algorithm &&
                      again->num_morphemes == record->num_morphemes,
                  "writing and parsing again keeps every field");
  }
  const auto map = record->decrypt();
  if (!map) fuzz::require(map.error().kind() == talvik::ErrorKind::Crypto, "decryption faults are Crypto errors");
  return 0;
}
