// The ".bin" container: parse, then open. Any bytes either give a record or a
// Crypto error; a parsed record serializes back to the bytes it came from
// (the reserved byte aside) and opening it never crashes. Every tenth input is
// also given a correct checksum so that the cipher and the plain-map reader
// behind it are reached.
#include <algorithm>
#include <vector>

#include "files/cipher.hpp"
#include "files/map_containers.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto record = talvik::BinaryMorfMap::parse(bytes);
  if (!record) {
    fuzz::require(record.error().kind() == talvik::ErrorKind::Crypto, "parse faults are Crypto errors");
    return 0;
  }
  const talvik::Bytes image = record->serialize();
  fuzz::require(image.size() <= size, "a record is never longer than its file");
  std::vector<std::uint8_t> expected(data, data + image.size());
  expected[7] = 0;  // reserved: ignored when read, written as 0
  fuzz::require(std::equal(image.begin(), image.end(), expected.begin()), "serializing gives the file's bytes back");
  if (size % 10 == 0) record->checksum = talvik::sha256(record->payload);
  const auto map = record->decrypt();
  if (!map) fuzz::require(map.error().kind() == talvik::ErrorKind::Crypto, "open faults are Crypto errors");
  return 0;
}
