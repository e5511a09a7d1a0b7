#include "app_lib/companion_core/desktop_browser_tabs.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace app_lib::companion_core::desktop_browser_tabs {

void hex_encode(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

std::string sha256_hex(std::string_view first, std::string_view second) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), first.data(), first.size());
  EVP_DigestUpdate(ctx.get(), second.data(), second.size());
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  std::string out;
  hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), out);
  return out;
}

}  // namespace app_lib::companion_core::desktop_browser_tabs
