#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "talvik/runtime/error.hpp"

// The map cipher: the key built into the library, SHA-256 checksums, nonces
// from the wall clock, and AES-256-GCM sealing and opening of bytes. What is
// sealed (a map's JSON) and how it is stored are the map files' business.
namespace talvik {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMapKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kChecksumSize = 32;

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Digest = std::array<std::uint8_t, kChecksumSize>;

// The 32 key bytes. Every copy wipes itself when it goes, so no key material
// stays behind in freed memory after a map is sealed or opened.
struct MapKey : std::array<std::uint8_t, kMapKeySize> {
  ~MapKey();
};

[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SHA-256 of a fixed 32-byte constant followed by a fixed 29-byte seed text,
// both built in. Every build with the same two values derives the same key;
// changing either orphans every file sealed before.
[[nodiscard]] MapKey derive_map_key();

[[nodiscard]] Digest sha256(std::span<const std::uint8_t> data);

// True only if `stored` is exactly 32 bytes and equals SHA-256 of `payload`.
// The comparison takes the same time wherever the first difference lies.
[[nodiscard]] bool checksum_matches(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> stored);

// Nonces come from the wall clock (nanoseconds since the Unix epoch, the 96
// low bits little-endian). Under one fixed key a repeated nonce would give
// away the keystream, so within a process the values strictly increase: a
// clock reading at or before the last value used yields that value plus one.
class NonceSequence {
 public:
  // The nonce for a clock reading; a reading before the epoch is refused.
  [[nodiscard]] Result<Nonce> next(std::int64_t clock_ns);

  // The process-wide sequence that every sealing draws from.
  [[nodiscard]] static NonceSequence& process();

 private:
  std::atomic<std::uint64_t> last_{0};
};

// Little-endian 96-bit form of a nonce counter value.
[[nodiscard]] Nonce nonce_from_counter(std::uint64_t value) noexcept;

// The wall clock in nanoseconds since the Unix epoch (negative before it).
[[nodiscard]] std::int64_t wall_clock_ns() noexcept;

// AES-GCM accepts at most 2^36 bytes of plaintext per nonce; a longer one is
// a Crypto error.
inline constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;
[[nodiscard]] Result<void> check_plaintext_size(std::uint64_t bytes);

// Plain AES-256-GCM, no associated data; the output is ciphertext then tag.
// Fails on a plaintext beyond kMaxPlaintext (check_plaintext_size) or when
// the cipher refuses.
[[nodiscard]] Result<Bytes> aes256gcm_seal(const MapKey& key, const Nonce& nonce,
                                           std::span<const std::uint8_t> plaintext);
// The plaintext, or on any failure (a payload shorter than the tag, a wrong
// tag, the cipher refusing) the Crypto error "Decryption failed - invalid file
// or wrong library version".
[[nodiscard]] Result<Bytes> aes256gcm_open(const MapKey& key, const Nonce& nonce,
                                           std::span<const std::uint8_t> sealed);

}  // namespace talvik
