#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "files/cipher.hpp"
#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/error.hpp"

// The formats behind the map files: the plain JSON form of a map, sealing a
// map with the map cipher, and the two encrypted containers. The containers'
// record types keep the names the file format gives them (`EncryptedMorfMap`,
// `BinaryMorfMap`).
namespace talvik {

// ===========================================================================
// Plain JSON form
// ===========================================================================

// One JSON object of string members; a repeated name keeps the later value.
// A fault is the reader's Json error.
[[nodiscard]] Result<MorphemeMap> parse_plain_map(std::string_view text);

// Compact JSON ({"m":"c",...}, map order, no whitespace), or the writer's Json
// error for a map it cannot write (a key or value that is not UTF-8).
[[nodiscard]] Result<std::string> write_plain_map(const MorphemeMap& map);

// ===========================================================================
// Sealing a map
// ===========================================================================

struct SealedMap {
  Nonce nonce{};
  Bytes payload;  // ciphertext followed by the 16-byte tag
  Digest checksum{};
};

// Compact JSON of the map, a fresh nonce, AES-256-GCM under derive_map_key().
[[nodiscard]] Result<SealedMap> seal_map(const MorphemeMap& map);

// Authenticates and decrypts a payload whose checksum the container has
// already verified, then reads the plaintext as a plain map.
[[nodiscard]] Result<MorphemeMap> open_map(const MapKey& key, const Nonce& nonce,
                                           std::span<const std::uint8_t> payload);

// ===========================================================================
// Encrypted JSON container (".enc")
// ===========================================================================

struct EncryptedMorfMap {
  std::string version;    // "1.0" when written; never checked
  std::string algorithm;  // "AES-256-GCM" when written; never checked
  std::string iv;         // Base64 of the 12-byte nonce
  std::string data;       // Base64 of the sealed payload
  std::string checksum;   // Base64 of SHA-256 of the sealed payload
  std::uint64_t num_morphemes = 0;

  [[nodiscard]] static Result<EncryptedMorfMap> encrypt(const MorphemeMap& map);

  // The record from JSON text: an object with the six members in any order
  // (others ignored, each of the six exactly once with its type) or an array
  // of the six values in field order. Faults are Crypto errors
  // "Invalid encrypted file: <reader's description>".
  [[nodiscard]] static Result<EncryptedMorfMap> parse(std::string_view text);
  [[nodiscard]] static Result<EncryptedMorfMap> read(std::string_view path);

  // The file text: "{", one member per line indented two spaces, "}" with no
  // line break after it.
  [[nodiscard]] Result<std::string> to_json() const;
  [[nodiscard]] Result<void> write(std::string_view path) const;

  // Base64 of iv, data, checksum; checksum verified; then the payload opened.
  [[nodiscard]] Result<MorphemeMap> decrypt() const;
};

// ===========================================================================
// Binary container (".bin")
// ===========================================================================
//
//   0  4  "SARF"          8 12  nonce
//   4  2  version (BE)    20 4  L, payload length (BE)
//   6  1  flags           24 L  sealed payload
//   7  1  reserved        24+L 32  checksum

inline constexpr std::array<std::uint8_t, 4> kBinaryMagic = {'S', 'A', 'R', 'F'};
inline constexpr std::uint16_t kBinaryFormatVersion = 1;
inline constexpr std::size_t kBinaryHeaderSize = 24;
inline constexpr std::size_t kBinaryMinSize = kBinaryHeaderSize + kChecksumSize;

struct BinaryMorfMap {
  std::uint16_t version = kBinaryFormatVersion;
  std::uint8_t flags = 0;
  Nonce nonce{};
  Bytes payload;
  Digest checksum{};

  [[nodiscard]] static Result<BinaryMorfMap> encrypt(const MorphemeMap& map);

  // Checks, in order: size, magic, version, announced length. Bytes after the
  // checksum are ignored.
  [[nodiscard]] static Result<BinaryMorfMap> parse(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Result<BinaryMorfMap> read(std::string_view path);

  // The length field holds 32 bits: a payload of 2^32 bytes or more is a
  // Crypto error.
  [[nodiscard]] static Result<void> check_payload_size(std::uint64_t bytes);

  // The file image. The payload must be shorter than 2^32 bytes (encrypt
  // guarantees it; write checks it again).
  [[nodiscard]] Bytes serialize() const;
  [[nodiscard]] Result<void> write(std::string_view path) const;

  [[nodiscard]] Result<MorphemeMap> decrypt() const;
};

}  // namespace talvik
