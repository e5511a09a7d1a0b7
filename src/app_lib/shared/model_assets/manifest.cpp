#include "app_lib/shared/model_assets/manifest.hpp"

#include <set>

#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "app_lib/shared/model_assets/digest.hpp"

namespace app_lib::shared::model_assets {

namespace j = base::json;

constexpr auto json_record(const Manifest*) {
  using T = Manifest;
  return j::record<T>("Manifest", j::field<&T::version>("version"), j::field<&T::totalBytes>("totalBytes"),
                      j::field<&T::files>("files"));
}
KORVEL_JSON_HOOKS(Manifest)

namespace {

bool valid_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool valid_pinned_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!valid_path_char(c)) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string asset_url(std::string_view base_url, std::string_view sha256) {
  std::string url(base_url);
  url += "/assets/";
  url += sha256;
  url += ".bin";
  return url;
}

std::expected<void, std::string> validate_manifest(const Manifest& manifest, std::string_view base_url) {
  if (manifest.version != 1 || manifest.files.empty() || manifest.files.size() > kMaxManifestFiles) {
    return std::unexpected(std::string("Unsupported model manifest"));
  }
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const Asset& file : manifest.files) {
    if (!valid_pinned_path(file.path) || !seen.insert(file.path).second || !is_lower_hex_digest(file.sha256) ||
        file.url != asset_url(base_url, file.sha256) || file.bytes == 0 || file.bytes > kMaxFileBytes) {
      return std::unexpected(std::string("Invalid pinned model file"));
    }
    if (total > UINT64_MAX - file.bytes) return std::unexpected(std::string("Model size overflow"));
    total += file.bytes;
  }
  if (total > kMaxTotalBytes || total != manifest.totalBytes) {
    return std::unexpected(std::string("Invalid model manifest size"));
  }
  return {};
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text, std::string_view base_url) {
  auto manifest = j::read_text<Manifest>(text);
  if (!manifest) return std::unexpected("Invalid model metadata: " + manifest.error());
  if (auto valid = validate_manifest(*manifest, base_url); !valid) return std::unexpected(valid.error());
  return std::move(*manifest);
}

std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& file, std::string_view base_url) {
  auto text = base::fs::read_file(file, kMaxManifestTextBytes);
  if (!text) {
    if (text.error().kind == base::fs::ReadFailure::Kind::TooLarge) {
      return std::unexpected(std::string("Model metadata is too large"));
    }
    return std::unexpected("Could not read model metadata: " + text.error().message);
  }
  return parse_manifest(*text, base_url);
}

std::string manifest_text(const Manifest& manifest) { return j::to_text(manifest); }

std::string manifest_fingerprint(const Manifest& manifest) { return sha256_hex(manifest_text(manifest)); }

}  // namespace app_lib::shared::model_assets
