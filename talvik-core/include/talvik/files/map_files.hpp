#pragma once

#include <cstddef>
#include <cstdint>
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

enum class MapContainer : std::uint8_t { Encrypted, Binary };

// The file tools mark every error with the step that failed (ToolStep), which
// decides how it is reported.

// Plain JSON map file to a container file; returns the number of entries.
// Two failures are worded by the tool itself (through the error's prefix): an
// unreadable input shows the bare I/O description, a bad map "Invalid JSON: "
// and the reader's description; the rest show their usual text.
[[nodiscard]] Result<std::size_t> encrypt_morpheme_map_file(std::string_view input_json, std::string_view output,
                                                            MapContainer container);

// The map inside a sealed file of either container, told apart by the magic
// bytes as load_morpheme_map does; reading the file or its container fails at
// the Input step, decryption at the Content step.
[[nodiscard]] Result<MorphemeMap> read_sealed_morpheme_map(std::string_view path);

// ".enc" file to a ".bin" file, decrypted and sealed anew (new nonce);
// returns the number of entries.
[[nodiscard]] Result<std::size_t> convert_enc_to_bin(std::string_view input_enc, std::string_view output_bin);

}  // namespace talvik
