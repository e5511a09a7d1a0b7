#pragma once
// The pinned list of files of a model set or a voice collection: its record, its rules, its
// fingerprint and the download address of each file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.hpp"
#include "app_lib/lib/bridge_records.hpp"

namespace app_lib::shared::model_assets {

// One pinned file: path relative to the model folder, address, SHA-256 and exact size.
using Asset = lib::Asset;

struct Manifest {
  std::uint32_t version = 0;
  std::uint64_t totalBytes = 0;
  std::vector<Asset> files;
  bool operator==(const Manifest&) const = default;
};
void json_read(const base::json::Node& node, Manifest& out);
void json_write(base::json::Ordered& out, const Manifest& value);

// The update server that serves pinned files. Its base address is a build setting; the
// addresses of a manifest must be this base, "/assets/", the digest and ".bin".
inline constexpr std::string_view kDefaultAssetBaseUrl = "https://updates.korvel.ai";

inline constexpr std::size_t kMaxManifestFiles = 256;
inline constexpr std::uint64_t kMaxFileBytes = 2'147'483'648ULL;   // 2 GiB
inline constexpr std::uint64_t kMaxTotalBytes = 4'294'967'296ULL;  // 4 GiB
inline constexpr std::size_t kMaxManifestTextBytes = 131'072;       // 128 KiB

// The address of the pinned file with this digest on the server at `base_url`.
std::string asset_url(std::string_view base_url, std::string_view sha256);

// The manifest's rules, first failure first: "Unsupported model manifest", "Invalid pinned
// model file", "Model size overflow", "Invalid model manifest size".
std::expected<void, std::string> validate_manifest(const Manifest& manifest, std::string_view base_url);

// Reads and checks a manifest file. Errors: "Could not read model metadata: <system text>",
// "Model metadata is too large" (above 131,072 bytes), "Invalid model metadata: <reader text>",
// then the rules' texts.
std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& file, std::string_view base_url);
// The same from a text already read.
std::expected<Manifest, std::string> parse_manifest(std::string_view text, std::string_view base_url);

// The compact JSON text the fingerprint is taken of: {"version","totalBytes","files"}, each file
// {"path","url","sha256","bytes"}.
std::string manifest_text(const Manifest& manifest);
// SHA-256 of manifest_text as 64 lower-case hexadecimal digits. Names the model-set folder and
// is the content of a complete folder's ".complete".
std::string manifest_fingerprint(const Manifest& manifest);
inline std::string manifest_digest(const Manifest& manifest) { return manifest_fingerprint(manifest); }

}  // namespace app_lib::shared::model_assets
