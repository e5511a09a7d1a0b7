#pragma once
// Small helpers for tests of pinned model files: pins made from contents, manifests, files.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/shared/model_assets/digest.hpp"
#include "app_lib/shared/model_assets/manifest.hpp"

namespace asset_fixture {

namespace ma = app_lib::shared::model_assets;

inline ma::Asset pin(std::string path, std::string_view content,
                     std::string_view base = ma::kDefaultAssetBaseUrl) {
  const std::string digest = ma::sha256_hex(content);
  return ma::Asset{std::move(path), ma::asset_url(base, digest), digest, content.size()};
}

inline ma::Manifest manifest_of(std::vector<ma::Asset> files) {
  ma::Manifest m;
  m.version = 1;
  for (const auto& f : files) m.totalBytes += f.bytes;
  m.files = std::move(files);
  return m;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names of the files in a folder and below it, relative, sorted.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace asset_fixture
