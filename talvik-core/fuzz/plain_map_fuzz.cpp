// The plain JSON map reader: any bytes either read as a map or give a fault
// with a position; a map that reads is written back to text that reads as
// the same map.
#include "files/map_containers.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto map = talvik::parse_plain_map(fuzz::as_text(data, size));
  if (!map) {
    fuzz::require(!map.error().message().empty(), "a fault has a message");
    fuzz::require(map.error().line() >= 1, "a reader fault has a position");
    return 0;
  }
  const auto written = talvik::write_plain_map(*map);
  fuzz::require(written.has_value(), "a map read from text can be written");
  const auto again = talvik::parse_plain_map(*written);
  fuzz::require(again.has_value() && *again == *map, "writing and reading again keeps the map");
  return 0;
}
