#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "talvik/codec/morpheme_map.hpp"
#include "talvik/runtime/error.hpp"

// Morpheme-map files: loading and saving a map in the two encrypted
// containers (".enc" JSON and ".bin" binary), and the file tools built on
// them; the formats themselves are in the files library's map_containers.hpp.
// The detection function keeps the name the file format gives it
// (`is_binary_morf_map`, like the containers' record types); everything else
// says "morpheme map", as the map type does.
namespace talvik {

// True exactly when the file can be read and starts with "SARF". Never fails.
[[nodiscard]] bool is_binary_morf_map(std::string_view path) noexcept;

// Either container, told apart by the magic bytes: a file that starts with
// "SARF" is read as binary, anything else (an unreadable file included) as
// the JSON container.
[[nodiscard]] Result<MorphemeMap> load_morpheme_map(std::string_view path);
// The binary container only.
[[nodiscard]] Result<MorphemeMap> load_binary_morpheme_map(std::string_view path);

[[nodiscard]] Result<void> save_encrypted_morpheme_map(const MorphemeMap& map, std::string_view path);
[[nodiscard]] Result<void> save_binary_morpheme_map(const MorphemeMap& map, std::string_view path);

// The file tools report which stage failed, because the stage decides how the
// failure is shown, and carry the message to show.
struct MapToolError {
  enum class Stage : std::uint8_t {
    Input,    // the input file could not be read (or, for a container, parsed)
    Content,  // the plain JSON text, decryption or encryption
    Output,   // the output file could not be written
  };
  Stage stage;
  std::string message;
};

template <class T>
using MapToolResult = std::expected<T, MapToolError>;

enum class MapContainer : std::uint8_t { Encrypted, Binary };

// Plain JSON map file to a container file; returns the number of entries.
// An unreadable input gives the bare I/O description, a bad map
// "Invalid JSON: <description>", the rest the CoreError text.
[[nodiscard]] MapToolResult<std::size_t> encrypt_morpheme_map_file(std::string_view input_json, std::string_view output,
                                                               MapContainer container);

// The map inside a sealed file of either container, told apart by the magic
// bytes as load_morpheme_map does; reading the file or its container fails at
// the Input stage, decryption at the Content stage. Messages are CoreError
// texts.
[[nodiscard]] MapToolResult<MorphemeMap> read_sealed_morpheme_map(std::string_view path);

// ".enc" file to a ".bin" file, decrypted and sealed anew (new nonce);
// returns the number of entries. Messages are CoreError texts.
[[nodiscard]] MapToolResult<std::size_t> convert_enc_to_bin(std::string_view input_enc, std::string_view output_bin);

}  // namespace talvik
