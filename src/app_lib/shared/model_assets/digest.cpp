#include "app_lib/shared/model_assets/digest.hpp"

#include <atomic>
#include <stdexcept>

#include <openssl/evp.h>

namespace app_lib::shared::model_assets {

namespace {
std::atomic<std::uint64_t> g_hashed{0};
}

std::uint64_t hashed_bytes() { return g_hashed.load(std::memory_order_relaxed); }

void count_hashed_file_bytes(std::uint64_t bytes) { g_hashed.fetch_add(bytes, std::memory_order_relaxed); }

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    text.push_back(kDigits[out[i] >> 4]);
    text.push_back(kDigits[out[i] & 0xf]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace app_lib::shared::model_assets
