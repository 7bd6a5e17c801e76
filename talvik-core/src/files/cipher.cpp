/*
 * Crypto primitives for sealed map files, all built on the OpenSSL EVP interface. The map key is
 * the SHA-256 digest of a fixed constant followed by a fixed seed text. Each nonce is taken from a
 * process-wide sequence driven by the clock, which never hands out the same counter twice.
 * aes256gcm_seal produces the ciphertext followed by the 16-byte tag, and aes256gcm_open expects
 * that same layout. Inputs that do not fit EVP's int lengths go through the cipher in pieces of at
 * most 2^30 bytes.
 */
#include "files/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace talvik {

namespace {

// Key material. Never change either value: every map file ever sealed opens
// only under the key these two derive.
constexpr std::array<std::uint8_t, 32> kKeyConstant = {
    0x87, 0xef, 0x81, 0x04, 0xcd, 0x15, 0x16, 0xf9, 0xad, 0xeb, 0x9c, 0xde, 0xf2, 0x05, 0x24, 0x9e,
    0xfe, 0xe5, 0x75, 0xe5, 0x93, 0x22, 0x21, 0xf9, 0x3a, 0x65, 0xfe, 0xcb, 0xa2, 0x47, 0x6c, 0xf6,
};
constexpr char kKeySeed[] = "tessarline/morf-map/key/v1.00";
static_assert(sizeof kKeySeed - 1 == 29, "the seed text is exactly 29 bytes");

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext new_cipher_context() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw std::bad_alloc();
  return context;
}

// EVP counts in int; longer inputs go through in pieces (GCM is a stream
// mode, so each piece comes out at once and whole).
constexpr std::size_t kPiece = std::size_t{1} << 30;

// The update argument is EVP_EncryptUpdate or EVP_DecryptUpdate. Each piece must come back whole
// (written == piece), so the output offset always equals the input offset.
template <class Update>
bool run_pieces(EVP_CIPHER_CTX* context, Update update, const std::uint8_t* in, std::size_t size,
                std::uint8_t* out) {
  for (std::size_t done = 0; done < size;) {
    const int piece = static_cast<int>(std::min(kPiece, size - done));
    int written = 0;
    if (update(context, out + done, &written, in + done, piece) != 1 || written != piece) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

void sha256_into(std::span<const std::uint8_t> data, std::uint8_t* digest) {
  unsigned int length = 0;
  // A digest length other than 32 is treated as a missing algorithm and throws rather than
  // returning a short checksum.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != kChecksumSize) {
    throw std::runtime_error("SHA-256 is not available from the crypto library");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys, checksums, nonces
// ---------------------------------------------------------------------------

Digest sha256(std::span<const std::uint8_t> data) {
  Digest digest{};
  sha256_into(data, digest.data());
  return digest;
}

// The key bytes are wiped when the MapKey is destroyed.
MapKey::~MapKey() { OPENSSL_cleanse(data(), size()); }

// The digest goes straight into the key's own bytes: no other copy of it is made.
MapKey derive_map_key() {
  // The input is the 32 constant bytes followed by the 29 seed bytes, 61 in all. The seed's
  // terminating NUL is left out.
  std::array<std::uint8_t, kKeyConstant.size() + sizeof kKeySeed - 1> input{};
  std::copy(kKeyConstant.begin(), kKeyConstant.end(), input.begin());
  std::copy(kKeySeed, kKeySeed + sizeof kKeySeed - 1, input.begin() + kKeyConstant.size());
  MapKey key{};
  sha256_into(input, key.data());
  return key;
}

bool checksum_matches(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> stored) {
  if (stored.size() != kChecksumSize) return false;
  const Digest digest = sha256(payload);
  // CRYPTO_memcmp takes the same time wherever the first differing byte lies. A stored checksum of
  // the wrong length fails before any hashing is done.
  return CRYPTO_memcmp(digest.data(), stored.data(), kChecksumSize) == 0;
}

Nonce nonce_from_counter(std::uint64_t value) noexcept {
  Nonce nonce{};
  // The 64-bit value is written little-endian into bytes 0..7: for example, 0x0102 gives nonce[0]
  // = 0x02 and nonce[1] = 0x01.
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return nonce;  // bytes 8..11 hold bits 64..95 of a nanosecond count, zero for the next few centuries
}

std::int64_t wall_clock_ns() noexcept {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  return duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<Nonce> NonceSequence::next(std::int64_t clock_ns) {
  if (clock_ns < 0) {
    return std::unexpected(
        CoreError::crypto("System clock is set before the Unix epoch; cannot derive a nonce from it"));
  }
  const auto clock = static_cast<std::uint64_t>(clock_ns);
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  std::uint64_t value;
  do {
    // Every value handed out is greater than the previous one, even when the clock stalls or steps
    // back. With last = 1000 and clock = 900, the result is 1001. If another thread updates last_
    // first, compare_exchange_weak reloads last and the choice is recomputed.
    value = clock > last ? clock : last + 1;
  } while (!last_.compare_exchange_weak(last, value, std::memory_order_relaxed));
  return nonce_from_counter(value);
}

// A function-local static, so every caller in the process shares one sequence, and its
// initialization is thread-safe under the language rules.
NonceSequence& NonceSequence::process() {
  static NonceSequence sequence;
  return sequence;
}

// ---------------------------------------------------------------------------
// AES-256-GCM
// ---------------------------------------------------------------------------

Result<void> check_plaintext_size(std::uint64_t bytes) {
  if (bytes <= kMaxPlaintext) return {};
  return std::unexpected(CoreError::crypto("Plaintext of " + std::to_string(bytes) +
                                           " bytes exceeds the AES-256-GCM limit of " +
                                           std::to_string(kMaxPlaintext) + " bytes"));
}

Result<Bytes> aes256gcm_seal(const MapKey& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext) {
  TALVIK_TRY(check_plaintext_size(plaintext.size()));
  // Every failure after the size check returns this one message.
  const auto failed = [] { return std::unexpected(CoreError::crypto("Encryption failed - cipher error")); };
  CipherContext context = new_cipher_context();
  // The default GCM nonce length is 12 bytes: counter block = nonce || 0x00000001.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return failed();
  // The output holds the ciphertext (the same length as the plaintext) followed by the tag, which
  // is filled in after Final.
  Bytes out(plaintext.size() + kTagSize);
  if (!run_pieces(context.get(), EVP_EncryptUpdate, plaintext.data(), plaintext.size(), out.data())) return failed();
  int final_length = 0;
  // GCM buffers nothing, so Final must write zero bytes. Any other length is treated as a failure.
  if (EVP_EncryptFinal_ex(context.get(), out.data() + plaintext.size(), &final_length) != 1 || final_length != 0) {
    return failed();
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return failed();
  }
  return out;
}

Result<Bytes> aes256gcm_open(const MapKey& key, const Nonce& nonce, std::span<const std::uint8_t> sealed) {
  const auto failed = [] {
    return std::unexpected(CoreError::crypto("Decryption failed - invalid file or wrong library version"));
  };
  if (sealed.size() < kTagSize) return failed();
  const std::size_t length = sealed.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  // The last kTagSize bytes are the tag, and everything before them is ciphertext. An input
  // shorter than the tag was rejected above.
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag.begin());
  CipherContext context = new_cipher_context();
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return failed();
  Bytes out(length);
  if (!run_pieces(context.get(), EVP_DecryptUpdate, sealed.data(), length, out.data())) return failed();
  // The expected tag has to be set before DecryptFinal, which is the step that compares it with
  // the tag computed over the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return failed();
  }
  int final_length = 0;
  // Until Final succeeds, out holds plaintext that has not yet been checked against the tag.
  if (EVP_DecryptFinal_ex(context.get(), out.data() + length, &final_length) != 1) {
    OPENSSL_cleanse(out.data(), out.size());  // never hand out unauthenticated plaintext
    return failed();
  }
  return out;
}

}  // namespace talvik
