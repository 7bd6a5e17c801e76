#include "talvik/files/map_files.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "files/base64.hpp"
#include "files/fileio.hpp"
#include "files/map_containers.hpp"
#include "talvik/text/utf8.hpp"

namespace talvik {

namespace {

constexpr std::size_t kFieldCount = 6;
constexpr std::string_view kFieldNames[kFieldCount] = {"version", "algorithm", "iv",
                                                       "data",    "checksum",  "num_morphemes"};
constexpr std::string_view kRecordName = "struct EncryptedMorfMap";
constexpr std::string_view kRecordArrayName = "struct EncryptedMorfMap with 6 elements";
static_assert(kFieldCount == 6, "kRecordArrayName names the field count");

// What one reserved member costs before it holds anything: its entry and
// its slots in the index.
constexpr std::size_t kReservedBytesPerMember = sizeof(MorphemeMap::Entry) + 4 * sizeof(std::uint32_t);

CoreError invalid_encrypted_file(const json::Error& error) {
  return CoreError::crypto("Invalid encrypted file: " + error.describe());
}

std::uint16_t read_be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t read_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool starts_with_magic(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= kBinaryMagic.size() && std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin());
}

// Reads the six fields of the record from an object or a six-element array.
class RecordParser {
 public:
  explicit RecordParser(std::string_view text) : reader_(text) {}

  json::Parsed<EncryptedMorfMap> run() {
    json::Parsed<void> body;
    switch (reader_.peek()) {
      case json::ValueKind::Object:
        body = reader_.read_record(kFieldNames, kRecordName, [&](std::size_t i) { return field(i); });
        break;
      case json::ValueKind::Array:
        body = reader_.read_tuple(kFieldCount, kRecordName, kRecordArrayName, [&](std::size_t i) { return field(i); });
        break;
      default:
        return std::unexpected(reader_.invalid_type(kRecordName));
    }
    if (!body) return std::unexpected(std::move(body.error()));
    if (auto r = reader_.finish(); !r) return std::unexpected(std::move(r.error()));
    return std::move(record_);
  }

 private:
  json::Parsed<void> field(std::size_t index) {
    if (index == kFieldCount - 1) {
      auto count = reader_.read_uint(json::kU64Max);
      if (!count) return std::unexpected(std::move(count.error()));
      record_.num_morphemes = *count;
      return {};
    }
    auto text = reader_.read_string("a string");
    if (!text) return std::unexpected(std::move(text.error()));
    std::string* const targets[] = {&record_.version, &record_.algorithm, &record_.iv, &record_.data,
                                    &record_.checksum};
    targets[index]->assign(*text);
    return {};
  }

  json::Reader reader_;
  EncryptedMorfMap record_;
};

MapToolError tool_error(MapToolError::Stage stage, const CoreError& error) { return {stage, error.text()}; }

CoreError checksum_mismatch() { return CoreError::crypto("Checksum mismatch - file may be corrupted"); }

}  // namespace

// ---------------------------------------------------------------------------
// Plain JSON form
// ---------------------------------------------------------------------------

json::Parsed<MorphemeMap> parse_plain_map(std::string_view text) {
  json::Reader reader(text);
  if (auto r = reader.begin_object("a map"); !r) return std::unexpected(std::move(r.error()));
  MorphemeMap map;
  // Sizing once spares the index its rehashes. Every member takes at least
  // four quotation marks, which bounds the count from above, but a text of
  // nothing but quotes would then reserve 20 times its own size; so the room
  // reserved never costs more memory than the text itself, and a map beyond
  // that grows as its members come.
  const std::size_t most_members = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"')) / 4;
  map.reserve(std::min(most_members, text.size() / kReservedBytesPerMember));
  std::string_view name;
  for (;;) {
    auto more = reader.next_member(name);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::string key(name);
    auto value = reader.read_string("a string");
    if (!value) return std::unexpected(std::move(value.error()));
    map.insert(std::move(key), std::string(*value));
  }
  if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
  return map;
}

std::expected<std::string, std::string> write_plain_map(const MorphemeMap& map) {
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
  return std::move(writer).finish();
}

// ---------------------------------------------------------------------------
// Sealing a map
// ---------------------------------------------------------------------------

Result<SealedMap> seal_map(const MorphemeMap& map) {
  const MapKey key = derive_map_key();
  auto plaintext = write_plain_map(map);
  if (!plaintext) return std::unexpected(CoreError::crypto("Serialization failed: " + plaintext.error()));
  auto nonce = NonceSequence::process().next(wall_clock_ns());
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  if (auto r = detail::check_plaintext_size(plaintext->size()); !r) return std::unexpected(std::move(r.error()));
  auto payload = detail::aes256gcm_seal(key, *nonce, as_bytes(*plaintext));
  if (!payload) return std::unexpected(std::move(payload.error()));
  SealedMap sealed;
  sealed.nonce = *nonce;
  sealed.checksum = sha256(*payload);
  sealed.payload = std::move(*payload);
  return sealed;
}

Result<MorphemeMap> open_map(const MapKey& key, const Nonce& nonce, std::span<const std::uint8_t> payload) {
  auto plaintext = detail::aes256gcm_open(key, nonce, payload);
  if (!plaintext) {
    return std::unexpected(CoreError::crypto("Decryption failed - invalid file or wrong library version"));
  }
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  auto map = parse_plain_map(text);
  if (!map) return std::unexpected(CoreError::crypto("Invalid morf map format: " + map.error().describe()));
  return std::move(*map);
}

namespace detail {

Result<void> check_binary_payload_size(std::uint64_t bytes) {
  if (bytes <= 0xFFFFFFFFULL) return {};
  return std::unexpected(CoreError::crypto("Sealed payload of " + std::to_string(bytes) +
                                           " bytes is too large for the binary format (at most 4294967295 bytes)"));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Encrypted JSON container
// ---------------------------------------------------------------------------

Result<EncryptedMorfMap> EncryptedMorfMap::encrypt(const MorphemeMap& map) {
  auto sealed = seal_map(map);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  EncryptedMorfMap record;
  record.version = "1.0";
  record.algorithm = "AES-256-GCM";
  record.iv = base64::encode(sealed->nonce);
  record.data = base64::encode(sealed->payload);
  record.checksum = base64::encode(sealed->checksum);
  record.num_morphemes = map.size();
  return record;
}

Result<EncryptedMorfMap> EncryptedMorfMap::parse(std::string_view text) {
  auto record = RecordParser(text).run();
  if (!record) return std::unexpected(invalid_encrypted_file(record.error()));
  return std::move(*record);
}

Result<EncryptedMorfMap> EncryptedMorfMap::read(std::string_view path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse(*text);
}

Result<std::string> EncryptedMorfMap::to_json() const {
  json::Writer writer(json::Writer::Layout::Pretty);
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
  auto text = std::move(writer).finish();
  if (!text) return std::unexpected(CoreError::crypto("Serialization failed: " + text.error()));
  return std::move(*text);
}

Result<void> EncryptedMorfMap::write(std::string_view path) const {
  auto text = to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  return write_file_atomic(path, *text);
}

Result<MorphemeMap> EncryptedMorfMap::decrypt() const {
  const MapKey key = derive_map_key();
  auto nonce_bytes = base64::decode(iv);
  if (!nonce_bytes) return std::unexpected(CoreError::crypto("Invalid IV: " + nonce_bytes.error()));
  auto payload = base64::decode(data);
  if (!payload) return std::unexpected(CoreError::crypto("Invalid data: " + payload.error()));
  auto stored = base64::decode(checksum);
  if (!stored) return std::unexpected(CoreError::crypto("Invalid checksum: " + stored.error()));
  if (!checksum_matches(*payload, *stored)) return std::unexpected(checksum_mismatch());
  // Never decrypt under a nonce the file does not really hold.
  if (nonce_bytes->size() != kNonceSize) {
    return std::unexpected(CoreError::crypto("Invalid IV length: expected " + std::to_string(kNonceSize) +
                                             " bytes, got " + std::to_string(nonce_bytes->size())));
  }
  Nonce nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  return open_map(key, nonce, *payload);
}

// ---------------------------------------------------------------------------
// Binary container
// ---------------------------------------------------------------------------

Result<BinaryMorfMap> BinaryMorfMap::encrypt(const MorphemeMap& map) {
  auto sealed = seal_map(map);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto r = detail::check_binary_payload_size(sealed->payload.size()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  BinaryMorfMap record;
  record.nonce = sealed->nonce;
  record.payload = std::move(sealed->payload);
  record.checksum = sealed->checksum;
  return record;
}

Result<BinaryMorfMap> BinaryMorfMap::parse(std::span<const std::uint8_t> bytes) {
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
  const std::uint64_t length = read_be32(bytes.data() + 20);
  const std::uint64_t expected = kBinaryMinSize + length;
  if (bytes.size() < expected) {
    return std::unexpected(CoreError::crypto("File truncated: expected " + std::to_string(expected) +
                                             " bytes, got " + std::to_string(bytes.size())));
  }
  BinaryMorfMap record;
  record.version = version;
  record.flags = bytes[6];
  std::copy_n(bytes.begin() + 8, kNonceSize, record.nonce.begin());
  const auto payload_begin = bytes.begin() + kBinaryHeaderSize;
  const auto payload_end = payload_begin + static_cast<std::ptrdiff_t>(length);
  record.payload.assign(payload_begin, payload_end);
  std::copy_n(payload_end, kChecksumSize, record.checksum.begin());
  return record;
}

Result<BinaryMorfMap> BinaryMorfMap::read(std::string_view path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse(as_bytes(*bytes));
}

Bytes BinaryMorfMap::serialize() const {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::array<std::uint8_t, kBinaryHeaderSize> header{};
  std::copy(kBinaryMagic.begin(), kBinaryMagic.end(), header.begin());
  header[4] = static_cast<std::uint8_t>(version >> 8);
  header[5] = static_cast<std::uint8_t>(version);
  header[6] = flags;
  header[7] = 0;  // reserved
  std::copy(nonce.begin(), nonce.end(), header.begin() + 8);
  for (std::size_t i = 0; i < 4; ++i) header[20 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  Bytes out(header.begin(), header.end());
  out.resize(kBinaryMinSize + payload.size());
  const auto payload_at = out.begin() + kBinaryHeaderSize;
  std::copy(payload.begin(), payload.end(), payload_at);
  std::copy(checksum.begin(), checksum.end(), payload_at + static_cast<std::ptrdiff_t>(payload.size()));
  return out;
}

Result<void> BinaryMorfMap::write(std::string_view path) const {
  if (auto r = detail::check_binary_payload_size(payload.size()); !r) return r;
  const Bytes image = serialize();
  return write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

Result<MorphemeMap> BinaryMorfMap::decrypt() const {
  const MapKey key = derive_map_key();
  if (!checksum_matches(payload, checksum)) return std::unexpected(checksum_mismatch());
  return open_map(key, nonce, payload);
}

// Only the first four bytes decide, so only they are read: a huge file or a
// device that never ends costs nothing.
bool is_binary_morf_map(std::string_view path) noexcept {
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
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (starts_with_magic(as_bytes(*bytes))) {
    auto record = BinaryMorfMap::parse(as_bytes(*bytes));
    if (!record) return std::unexpected(std::move(record.error()));
    return SealedRecord(std::move(*record));
  }
  if (!utf8::is_valid(*bytes)) return std::unexpected(not_utf8_error());
  auto record = EncryptedMorfMap::parse(*bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  return SealedRecord(std::move(*record));
}

Result<MorphemeMap> decrypt_sealed_record(const SealedRecord& record) {
  return std::visit([](const auto& r) { return r.decrypt(); }, record);
}

}  // namespace

Result<MorphemeMap> load_morpheme_map(std::string_view path) {
  auto record = read_sealed_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  return decrypt_sealed_record(*record);
}

Result<MorphemeMap> load_binary_morpheme_map(std::string_view path) {
  auto record = BinaryMorfMap::read(path);
  if (!record) return std::unexpected(std::move(record.error()));
  return record->decrypt();
}

Result<void> save_encrypted_morpheme_map(const MorphemeMap& map, std::string_view path) {
  auto record = EncryptedMorfMap::encrypt(map);
  if (!record) return std::unexpected(std::move(record.error()));
  return record->write(path);
}

Result<void> save_binary_morpheme_map(const MorphemeMap& map, std::string_view path) {
  auto record = BinaryMorfMap::encrypt(map);
  if (!record) return std::unexpected(std::move(record.error()));
  return record->write(path);
}

MapToolResult<std::size_t> encrypt_morpheme_map_file(std::string_view input_json, std::string_view output,
                                                 MapContainer container) {
  using Stage = MapToolError::Stage;
  auto text = read_text_file(input_json);
  if (!text) return std::unexpected(MapToolError{Stage::Input, text.error().detail()});
  auto map = parse_plain_map(*text);
  if (!map) return std::unexpected(MapToolError{Stage::Content, "Invalid JSON: " + map.error().describe()});
  if (container == MapContainer::Encrypted) {
    auto record = EncryptedMorfMap::encrypt(*map);
    if (!record) return std::unexpected(tool_error(Stage::Content, record.error()));
    if (auto r = record->write(output); !r) return std::unexpected(tool_error(Stage::Output, r.error()));
  } else {
    auto record = BinaryMorfMap::encrypt(*map);
    if (!record) return std::unexpected(tool_error(Stage::Content, record.error()));
    if (auto r = record->write(output); !r) return std::unexpected(tool_error(Stage::Output, r.error()));
  }
  return map->size();
}

MapToolResult<MorphemeMap> read_sealed_morpheme_map(std::string_view path) {
  using Stage = MapToolError::Stage;
  auto record = read_sealed_record(path);
  if (!record) return std::unexpected(tool_error(Stage::Input, record.error()));
  auto map = decrypt_sealed_record(*record);
  if (!map) return std::unexpected(tool_error(Stage::Content, map.error()));
  return std::move(*map);
}

MapToolResult<std::size_t> convert_enc_to_bin(std::string_view input_enc, std::string_view output_bin) {
  using Stage = MapToolError::Stage;
  auto encrypted = EncryptedMorfMap::read(input_enc);
  if (!encrypted) return std::unexpected(tool_error(Stage::Input, encrypted.error()));
  auto map = encrypted->decrypt();
  if (!map) return std::unexpected(tool_error(Stage::Content, map.error()));
  auto binary = BinaryMorfMap::encrypt(*map);
  if (!binary) return std::unexpected(tool_error(Stage::Content, binary.error()));
  if (auto r = binary->write(output_bin); !r) return std::unexpected(tool_error(Stage::Output, r.error()));
  return map->size();
}

}  // namespace talvik
