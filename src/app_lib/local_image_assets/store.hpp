#pragma once
// The account-local image store: images the web UI keeps on this computer for one account,
// under ids it chooses. Each image is one file, <root>/accounts/<scope>/<id>.bin, holding the
// decoded image bytes and nothing else; its type is recognised from the bytes on every read.
// A stored image is never replaced: the file becomes visible through a hard link to a finished,
// flushed temporary sibling, which fails when the name is taken.
//
// Every function here is blocking file work (callers run it on the blocking pool) and may run
// on any thread; they share no state. Writers of one id are serialised by the commands' store
// lock (local_image_assets/commands.hpp); readers need none, since a file appears whole or not.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::local_image_assets {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxImageBytes = 20'971'520;       // 20 MiB
inline constexpr std::size_t kMaxImageBase64Chars = 27'962'028;  // the padded base64 of 20 MiB

inline constexpr std::string_view kInvalidScope = "Invalid local image account scope";
inline constexpr std::string_view kInvalidId = "Invalid local image ID";
inline constexpr std::string_view kNotCanonical = "Local image ID must be a canonical UUID";
inline constexpr std::string_view kUnsupportedType = "Only PNG, JPEG, GIF, and WebP images can be stored locally";
inline constexpr std::string_view kInvalidDataUrl = "Invalid image data URL";
inline constexpr std::string_view kNotBase64Url = "Image data URL must use base64";
inline constexpr std::string_view kTooLarge = "Local image exceeds the size limit";
inline constexpr std::string_view kInvalidBase64 = "Invalid image base64 data";
inline constexpr std::string_view kTypeMismatch = "Image content type does not match its bytes";
inline constexpr std::string_view kLinkedFolder = "Local image directory cannot be a symbolic link";
inline constexpr std::string_view kInvalidPath = "Invalid local image path";
inline constexpr std::string_view kNoReplace = "Local image IDs cannot replace an existing image";
inline constexpr std::string_view kInvalidFile = "Invalid or oversized local image file";
inline constexpr std::string_view kReadFailed = "Could not read the local image";

// <root>/accounts/<scope>/<id>.bin. The scope is 64 hexadecimal digits (either case); the id
// must be a UUID written in its canonical form.
std::expected<std::filesystem::path, std::string> image_path(const std::filesystem::path& root,
                                                             std::string_view scope, std::string_view image_id);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the leading bytes.
std::expected<std::string, std::string> sniff_image_type(std::span<const std::uint8_t> bytes);

struct DecodedImage {
  Bytes bytes;
  std::string type;
};
// "data:<type>;base64,<strict base64>" whose bytes are an image of the declared type (and of
// `declared` as well, when given).
std::expected<DecodedImage, std::string> parse_image_data_url(std::string_view data_url,
                                                              const std::optional<std::string>& declared);

// Creates the folder with its parents and refuses it when it is itself a symbolic link.
std::expected<void, std::string> ensure_image_dir(const std::filesystem::path& folder);

// Writes through a flushed temporary sibling (".<uuid>.tmp"), then a hard link (refuse_replace:
// an existing file with other bytes is an error, with the same bytes success) or a rename.
std::expected<void, std::string> write_image_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                  bool refuse_replace);

// The file's bytes, nothing when there is no file, or an error for a link, a folder, or a file
// above `limit` bytes (also one that grows while it is read).
std::expected<std::optional<Bytes>, std::string> read_image_file(const std::filesystem::path& path, std::size_t limit);

// "data:<sniffed type>;base64,<bytes>".
std::expected<std::string, std::string> image_data_url(std::span<const std::uint8_t> bytes);

struct StoredImage {
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
std::expected<StoredImage, std::string> store_worker(std::string_view data_url, const std::optional<std::string>& declared,
                                                     const std::filesystem::path& path);
std::expected<std::optional<std::string>, std::string> read_worker(const std::filesystem::path& root,
                                                                   std::string_view scope, std::string_view image_id);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace app_lib::local_image_assets
