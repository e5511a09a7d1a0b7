// The update manifest, the updater's public-key setting and a package's signature file: each is
// read without a crash, and what the manifest reader accepts holds the promised shape.
#include <string>

#include "app_lib/desktop_update/updater.hpp"
#include "base/net/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = app_lib::desktop_update::updater;
  const std::string_view text = fuzz::text(data, size);
  if (const auto manifest = up::read_manifest(text, up::platform_key())) {
    const auto& p = manifest->package;
    fuzz::check(p.size > 0 && p.size <= up::kMaxPackageBytes, "a package size out of range");
    fuzz::check(p.sha256.size() == 64, "a digest that is not SHA-256");
    fuzz::check(!p.signature.empty(), "an unsigned package accepted");
    const auto url = base::net::parse_url(p.url);
    fuzz::check(url && !url->websocket(), "a package address that is not http(s)");
  }
  (void)up::read_public_key(text);
  // Any signature file against a fixed key and message: verification may only say no.
  static const auto key = up::read_public_key("RWRA0+/FxEXh1x44FIZ9lb1bPg4LLa/JPx/42nUA1Y+GtIEX85dCod4V");
  if (key) {
    const std::uint8_t message[] = {'p', 'k', 'g'};
    fuzz::check(!up::verify_signature(*key, text, message), "a made-up signature verified");
  }
  return 0;
}
