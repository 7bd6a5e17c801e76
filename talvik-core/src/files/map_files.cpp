/*
 * Reads and writes sealed morpheme-map files in two containers: a pretty-printed JSON record whose
 * binary fields are Base64, and a binary image with a fixed big-endian header. Both containers
 * seal through seal_map (compact plain JSON, a fresh nonce, AES-256-GCM) and open through a
 * checksum comparison followed by open_map, so a damaged payload is reported before any decryption
 * is tried. Loading reads the file once and lets its first four bytes choose the container. The
 * tool entry points at the end tag each failure with the step it came from (Input, Content or
 * Output) through at_step.
 */
#include "talvik/files/map_files.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "files/base64.hpp"
#include "files/fileio.hpp"
#include "files/json.hpp"
#include "files/map_containers.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

// The order is the record's field order: read_struct passes the position here as the field index,
// and the array form must list its six values in exactly this order.
constexpr std::size_t kFieldCount = 6;
constexpr std::string_view kFieldNames[kFieldCount] = {"version", "algorithm", "iv",
                                                       "data",    "checksum",  "num_morphemes"};
// Both names end up in the reader's "expected ..." wording of invalid type and invalid length
// faults.
constexpr std::string_view kRecordName = "struct EncryptedMorfMap";
constexpr std::string_view kRecordArrayName = "struct EncryptedMorfMap with 6 elements";
static_assert(kFieldCount == 6, "kRecordArrayName names the field count");

// What one reserved member costs before it holds anything: its entry and
// its slots in the index.
constexpr std::size_t kReservedBytesPerMember = sizeof(MorphemeMap::Entry) + 4 * sizeof(std::uint32_t);

// Big-endian: bytes 0x00 0x01 give 1; the operands are promoted to int before the shift, so
// nothing is lost.
std::uint16_t read_be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Each byte is widened to 32 bits before shifting so a high first byte never meets the sign bit of
// int; bytes 00 00 01 00 give 256.
std::uint32_t read_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The size test comes first so std::equal never reads past a short span; an empty span is simply
// not binary.
bool starts_with_magic(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= kBinaryMagic.size() && std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin());
}

// Reads the six fields of the record from an object or a six-element array.
class RecordParser {
 public:
  // The reader keeps a view of `text`, so the text must outlive this parser.
  explicit RecordParser(std::string_view text) : reader_(text) {}

  // Any value other than an object or array is an invalid type naming the record; finish() then
  // refuses anything but whitespace after it. The record is moved out, so run is meant to be
  // called once, and its faults are still the reader's Json errors.
  Result<EncryptedMorfMap> run() {
    TALVIK_TRY(
        reader_.read_struct(kFieldNames, kRecordName, kRecordArrayName, [&](std::size_t i) { return field(i); }));
    TALVIK_TRY(reader_.finish());
    return std::move(record_);
  }

 private:
  // For an object each index arrives at most once, since the reader refuses duplicates; for an
  // array, 0 to 5 arrive in order. Index 5 is the only integer and takes the full 64-bit range;
  // indices 0 to 4 are strings.
  Result<void> field(std::size_t index) {
    if (index == kFieldCount - 1) {
      record_.num_morphemes = TALVIK_TRY(reader_.read_uint(json::kU64Max));
      return {};
    }
    const std::string_view text = TALVIK_TRY(reader_.read_string("a string"));
    std::string* const targets[] = {&record_.version, &record_.algorithm, &record_.iv, &record_.data,
                                    &record_.checksum};
    // The view lasts only until the next read_string, so it is copied into the record right away.
    targets[index]->assign(text);
    return {};
  }

  json::Reader reader_;
  EncryptedMorfMap record_;
};

// Both containers use this same wording when the stored checksum does not match the payload.
CoreError checksum_mismatch() { return CoreError::crypto("Checksum mismatch - file may be corrupted"); }

// The containers report the faults of the parts they are made of (the JSON
// reader and writer, Base64) as their own: a Crypto error whose message is
// the part's description after `context`.
template <class T>
Result<T> as_crypto(std::string_view context, Result<T> result) {
  // The part's own description follows the prefix, giving for example "Invalid encrypted file: "
  // and then the reader's fault with its line and column.
  if (!result) return std::unexpected(CoreError::crypto(std::string(context) + result.error().detail()));
  return result;
}

// A map-file tool's error, marked with the step that failed (and worded with
// `prefix`, when given, in place of its kind's).
template <class T>
Result<T> at_step(ToolStep step, Result<T> result, const char* prefix = nullptr) {
  // The error is moved into its step-marked form; a null prefix keeps the wording of the error's
  // own kind.
  if (!result) return std::unexpected(std::move(result.error()).at_step(step, prefix));
  return result;
}

// Seals the map into the container (the Content step) and writes it to
// `output` (the Output step).
template <class Container>
Result<void> seal_into(const MorphemeMap& map, std::string_view output) {
  // A sealing failure is marked Content and a write failure Output, so the tool can say which
  // stage went wrong.
  const Container record = TALVIK_TRY(at_step(ToolStep::Content, Container::encrypt(map)));
  return at_step(ToolStep::Output, record.write(output));
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain JSON form
// ---------------------------------------------------------------------------

Result<MorphemeMap> parse_plain_map(std::string_view text) {
  json::Reader reader(text);
  // A top-level value that is not an object is an invalid type naming "a map".
  TALVIK_TRY(reader.begin_object("a map"));
  MorphemeMap map;
  // Sizing once spares the index its rehashes. Every member takes at least
  // four quotation marks, which bounds the count from above, but a text of
  // nothing but quotes would then reserve 20 times its own size; so the room
  // reserved never costs more memory than the text itself, and a map beyond
  // that grows as its members come.
  const std::size_t most_members = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"')) / 4;
  map.reserve(std::min(most_members, text.size() / kReservedBytesPerMember));
  std::string_view name;
  // Every member value must be a string ("a string" in the fault). Name and value are copied into
  // owned strings because the reader's views do not outlast its next calls.
  while (TALVIK_TRY(reader.next_member(name))) {
    std::string key(name);
    const std::string_view value = TALVIK_TRY(reader.read_string("a string"));
    map.insert(std::move(key), std::string(value));
  }
  // Anything but whitespace after the closing brace is refused, so a map followed by stray text
  // never loads.
  TALVIK_TRY(reader.finish());
  return map;
}

Result<std::string> write_plain_map(const MorphemeMap& map) {
  // 2 covers the braces; each member adds four quotes, a colon and a comma. For {"a":"b"} that is
  // 2+1+1+6 = 10 against the 9 bytes written; escapes can exceed it, so the figure is only a
  // reservation hint.
  std::size_t estimate = 2;
  for (const auto& [key, value] : map) estimate += key.size() + value.size() + 6;
  json::Writer writer(json::Writer::Layout::Compact);
  writer.reserve(estimate);
  writer.begin_object();
  for (const auto& [key, value] : map) {
    writer.name(key);
    writer.string(value);
  }
  writer.end_object();
  // A key or value that is not UTF-8 surfaces here as the writer's Json error.
  return std::move(writer).finish();
}

// ---------------------------------------------------------------------------
// Sealing a map
// ---------------------------------------------------------------------------

Result<SealedMap> seal_map(const MorphemeMap& map) {
  const MapKey key = derive_map_key();
  const std::string plaintext = TALVIK_TRY(as_crypto("Serialization failed: ", write_plain_map(map)));
  SealedMap sealed;
  // A failure of the nonce sequence stops sealing before anything is encrypted.
  sealed.nonce = TALVIK_TRY(NonceSequence::process().next(wall_clock_ns()));
  sealed.payload = TALVIK_TRY(aes256gcm_seal(key, sealed.nonce, as_bytes(plaintext)));
  // The checksum covers the sealed payload (ciphertext and tag), not the plaintext, so containers
  // can verify it without the key.
  sealed.checksum = sha256(sealed.payload);
  return sealed;
}

Result<MorphemeMap> open_map(const MapKey& key, const Nonce& nonce, std::span<const std::uint8_t> payload) {
  // An authentication failure returns the cipher's own error; only faults of the decrypted text
  // are reworded as "Invalid morf map format".
  const Bytes plaintext = TALVIK_TRY(aes256gcm_open(key, nonce, payload));
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  return as_crypto("Invalid morf map format: ", parse_plain_map(text));
}

// ---------------------------------------------------------------------------
// Encrypted JSON container
// ---------------------------------------------------------------------------

Result<EncryptedMorfMap> EncryptedMorfMap::encrypt(const MorphemeMap& map) {
  const SealedMap sealed = TALVIK_TRY(seal_map(map));
  EncryptedMorfMap record;
  // Version and algorithm are fixed strings; decrypt never reads them, nor num_morphemes, which
  // only records map.size() at sealing time.
  record.version = "1.0";
  record.algorithm = "AES-256-GCM";
  record.iv = base64::encode(sealed.nonce);
  record.data = base64::encode(sealed.payload);
  record.checksum = base64::encode(sealed.checksum);
  record.num_morphemes = map.size();
  return record;
}

Result<EncryptedMorfMap> EncryptedMorfMap::parse(std::string_view text) {
  return as_crypto("Invalid encrypted file: ", RecordParser(text).run());
}

Result<EncryptedMorfMap> EncryptedMorfMap::read(std::string_view path) {
  return parse(TALVIK_TRY(read_text_file(path)));
}

Result<std::string> EncryptedMorfMap::to_json() const {
  json::Writer writer(json::Writer::Layout::Pretty);
  // Room for the Base64 payload plus the names, the shorter fields and the layout; only a hint,
  // since the writer grows as needed.
  writer.reserve(data.size() + 160);
  writer.begin_object();
  writer.name("version");
  writer.string(version);
  writer.name("algorithm");
  writer.string(algorithm);
  writer.name("iv");
  writer.string(iv);
  writer.name("data");
  writer.string(data);
  writer.name("checksum");
  writer.string(checksum);
  writer.name("num_morphemes");
  writer.number(num_morphemes);
  writer.end_object();
  return as_crypto("Serialization failed: ", std::move(writer).finish());
}

Result<void> EncryptedMorfMap::write(std::string_view path) const {
  // A serialization fault is returned before the file is touched.
  return write_file_atomic(path, TALVIK_TRY(to_json()));
}

Result<MorphemeMap> EncryptedMorfMap::decrypt() const {
  const MapKey key = derive_map_key();
  // All three fields are decoded first, then the checksum is compared, and only then the IV
  // length, so a corrupted file reports the checksum mismatch even when its IV is also wrong.
  const Bytes nonce_bytes = TALVIK_TRY(as_crypto("Invalid IV: ", base64::decode(iv)));
  const Bytes payload = TALVIK_TRY(as_crypto("Invalid data: ", base64::decode(data)));
  const Bytes stored = TALVIK_TRY(as_crypto("Invalid checksum: ", base64::decode(checksum)));
  if (!checksum_matches(payload, stored)) return std::unexpected(checksum_mismatch());
  // Never decrypt under a nonce the file does not really hold.
  if (nonce_bytes.size() != kNonceSize) {
    return std::unexpected(CoreError::crypto("Invalid IV length: expected " + std::to_string(kNonceSize) +
                                             " bytes, got " + std::to_string(nonce_bytes.size())));
  }
  Nonce nonce{};
  // The length test above guarantees this copy fills the nonce exactly.
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  return open_map(key, nonce, payload);
}

// ---------------------------------------------------------------------------
// Binary container
// ---------------------------------------------------------------------------

Result<void> BinaryMorfMap::check_payload_size(std::uint64_t bytes) {
  // 0xFFFFFFFF is the largest value the 32-bit length field can hold; 4294967296 bytes already
  // fails.
  if (bytes <= 0xFFFFFFFFULL) return {};
  return std::unexpected(CoreError::crypto("Sealed payload of " + std::to_string(bytes) +
                                           " bytes is too large for the binary format (at most 4294967295 bytes)"));
}

Result<BinaryMorfMap> BinaryMorfMap::encrypt(const MorphemeMap& map) {
  SealedMap sealed = TALVIK_TRY(seal_map(map));
  // Checking at sealing time means a record from encrypt always fits the header's length field.
  TALVIK_TRY(check_payload_size(sealed.payload.size()));
  BinaryMorfMap record;
  record.nonce = sealed.nonce;
  record.payload = std::move(sealed.payload);
  record.checksum = sealed.checksum;
  return record;
}

Result<BinaryMorfMap> BinaryMorfMap::parse(std::span<const std::uint8_t> bytes) {
  // The minimum is the 24-byte header plus the checksum, i.e. a file with an empty payload;
  // testing it first keeps every header read below in bounds.
  if (bytes.size() < kBinaryMinSize) {
    return std::unexpected(CoreError::crypto("File too small to be valid binary morf_map"));
  }
  if (!starts_with_magic(bytes)) {
    return std::unexpected(CoreError::crypto("Invalid magic bytes - not a SARF binary file"));
  }
  const std::uint16_t version = read_be16(bytes.data() + 4);
  if (version != kBinaryFormatVersion) {
    return std::unexpected(CoreError::crypto("Unsupported binary format version: " + std::to_string(version) +
                                             " (expected " + std::to_string(kBinaryFormatVersion) + ")"));
  }
  // The length is widened to 64 bits so that adding the minimum size cannot wrap. A length field
  // of 100 requires kBinaryMinSize + 100 bytes; one byte fewer is "File truncated".
  const std::uint64_t length = read_be32(bytes.data() + 20);
  const std::uint64_t expected = kBinaryMinSize + length;
  if (bytes.size() < expected) {
    return std::unexpected(CoreError::crypto("File truncated: expected " + std::to_string(expected) +
                                             " bytes, got " + std::to_string(bytes.size())));
  }
  BinaryMorfMap record;
  record.version = version;
  // Flags are kept as stored and the reserved byte is not read.
  record.flags = bytes[6];
  std::copy_n(bytes.begin() + 8, kNonceSize, record.nonce.begin());
  const auto payload_begin = bytes.begin() + kBinaryHeaderSize;
  const auto payload_end = payload_begin + static_cast<std::ptrdiff_t>(length);
  record.payload.assign(payload_begin, payload_end);
  // The checksum sits directly after the payload; any bytes beyond it are ignored.
  std::copy_n(payload_end, kChecksumSize, record.checksum.begin());
  return record;
}

Result<BinaryMorfMap> BinaryMorfMap::read(std::string_view path) {
  const std::string bytes = TALVIK_TRY(read_file(path));
  return parse(as_bytes(bytes));
}

Bytes BinaryMorfMap::serialize() const {
  // The cast keeps only the low 32 bits, so callers must have passed check_payload_size first, as
  // write does.
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::array<std::uint8_t, kBinaryHeaderSize> header{};
  std::copy(kBinaryMagic.begin(), kBinaryMagic.end(), header.begin());
  header[4] = static_cast<std::uint8_t>(version >> 8);
  header[5] = static_cast<std::uint8_t>(version);
  header[6] = flags;
  header[7] = 0;  // reserved
  std::copy(nonce.begin(), nonce.end(), header.begin() + 8);
  // Byte 20 takes the highest eight bits: a length of 0x102 is written as 00 00 01 02.
  for (std::size_t i = 0; i < 4; ++i) header[20 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  Bytes out(header.begin(), header.end());
  // resize keeps the header and zero-fills the rest, which the payload and checksum then
  // overwrite.
  out.resize(kBinaryMinSize + payload.size());
  const auto payload_at = out.begin() + kBinaryHeaderSize;
  std::copy(payload.begin(), payload.end(), payload_at);
  std::copy(checksum.begin(), checksum.end(), payload_at + static_cast<std::ptrdiff_t>(payload.size()));
  return out;
}

Result<void> BinaryMorfMap::write(std::string_view path) const {
  TALVIK_TRY(check_payload_size(payload.size()));
  const Bytes image = serialize();
  return write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

Result<MorphemeMap> BinaryMorfMap::decrypt() const {
  const MapKey key = derive_map_key();
  // The checksum is compared before decryption, so a corrupted payload never reaches the cipher.
  if (!checksum_matches(payload, checksum)) return std::unexpected(checksum_mismatch());
  return open_map(key, nonce, payload);
}

// Only the first four bytes decide, so only they are read: a huge file or a
// device that never ends costs nothing.
bool is_binary_morf_map(std::string_view path) noexcept {
  // The function is noexcept, so any exception becomes "not binary"; an unreadable file, or one
  // shorter than four bytes, also gives false.
  try {
    const auto head = read_file_head(path, kBinaryMagic.size());
    return head && starts_with_magic(as_bytes(*head));
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// File operations
// ---------------------------------------------------------------------------

namespace {

using SealedRecord = std::variant<BinaryMorfMap, EncryptedMorfMap>;

// The container record of a sealed map file. The file is read once; its
// first bytes choose the container.
Result<SealedRecord> read_sealed_record(std::string_view path) {
  const std::string bytes = TALVIK_TRY(read_file(path));
  // A file that starts with the magic is only ever parsed as binary, never tried as JSON.
  if (starts_with_magic(as_bytes(bytes))) return TALVIK_TRY(BinaryMorfMap::parse(as_bytes(bytes)));
  // Text that is not UTF-8 is refused before the JSON reader sees it.
  if (!utf8::is_valid(bytes)) return std::unexpected(not_utf8_error());
  return TALVIK_TRY(EncryptedMorfMap::parse(bytes));
}

Result<MorphemeMap> decrypt_sealed_record(const SealedRecord& record) {
  // std::visit calls the decrypt of whichever container was read.
  return std::visit([](const auto& r) { return r.decrypt(); }, record);
}

}  // namespace

Result<MorphemeMap> load_morpheme_map(std::string_view path) {
  return decrypt_sealed_record(TALVIK_TRY(read_sealed_record(path)));
}

Result<MorphemeMap> load_binary_morpheme_map(std::string_view path) {
  return TALVIK_TRY(BinaryMorfMap::read(path)).decrypt();
}

Result<void> save_encrypted_morpheme_map(const MorphemeMap& map, std::string_view path) {
  return TALVIK_TRY(EncryptedMorfMap::encrypt(map)).write(path);
}

Result<void> save_binary_morpheme_map(const MorphemeMap& map, std::string_view path) {
  return TALVIK_TRY(BinaryMorfMap::encrypt(map)).write(path);
}

Result<std::size_t> encrypt_morpheme_map_file(std::string_view input_json, std::string_view output,
                                              MapContainer container) {
  // An unreadable input shows its I/O description alone.
  const std::string text = TALVIK_TRY(at_step(ToolStep::Input, read_text_file(input_json), ""));
  // Faults in the plain map are worded "Invalid JSON: " followed by the reader's description.
  const MorphemeMap map = TALVIK_TRY(at_step(ToolStep::Content, parse_plain_map(text), "Invalid JSON: "));
  if (container == MapContainer::Encrypted) {
    TALVIK_TRY(seal_into<EncryptedMorfMap>(map, output));
  } else {
    TALVIK_TRY(seal_into<BinaryMorfMap>(map, output));
  }
  // The count is the number of distinct keys, which is lower than the text's member count when
  // names repeat.
  return map.size();
}

Result<MorphemeMap> read_sealed_morpheme_map(std::string_view path) {
  // Input covers reading and parsing the container, Content the checksum, decryption and reading
  // the plain map.
  const SealedRecord record = TALVIK_TRY(at_step(ToolStep::Input, read_sealed_record(path)));
  return at_step(ToolStep::Content, decrypt_sealed_record(record));
}

Result<std::size_t> convert_enc_to_bin(std::string_view input_enc, std::string_view output_bin) {
  // Only the JSON container is accepted here; there is no dispatch on the magic bytes.
  const EncryptedMorfMap encrypted = TALVIK_TRY(at_step(ToolStep::Input, EncryptedMorfMap::read(input_enc)));
  const MorphemeMap map = TALVIK_TRY(at_step(ToolStep::Content, encrypted.decrypt()));
  TALVIK_TRY(seal_into<BinaryMorfMap>(map, output_bin));
  return map.size();
}

}  // namespace talvik
