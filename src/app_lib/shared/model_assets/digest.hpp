#pragma once
// SHA-256 of model files, written as 64 lower-case hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace app_lib::shared::model_assets {

// An incremental SHA-256 digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The digest of everything fed so far, as lower-case hexadecimal. Ends the digest.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);

// Bytes of asset files (read from disk or arriving from a server) fed to a digest so far; texts
// hashed in memory, such as a manifest's fingerprint, do not count. The checks that must not read
// a model file through can be held to it.
std::uint64_t hashed_bytes();
void count_hashed_file_bytes(std::uint64_t bytes);

// True when `text` is exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_digest(std::string_view text);

}  // namespace app_lib::shared::model_assets
