// The program's sealed settings files: the credential store's file and the account token's file.
// The first byte picks how the rest is taken: even, as the text inside the seal (sealed with a
// fixed test key, then opened, then read as the store's table and as a token file's content);
// odd, as the sealed bytes themselves, opened as the store and the token file open them. Opening
// what was sealed gives the same text; bytes not sealed with the key do not open; a table that
// reads holds each credential under its own name.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app_lib/auth_token/file.hpp"
#include "fuzz_support.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace {

std::unique_ptr<platform::DataProtection> protection;
std::filesystem::path folder;

void check_table(std::string_view plain) {
  if (auto table = platform::parse_credential_table(plain)) {
    for (const auto& [name, credential] : *table) fuzz::check(name == credential.target_name, "a credential under another name");
  }
}

void check_token(std::string_view content) {
  auto token = app_lib::auth_token::file::decode_token_file(*protection, content, "korvel-service");
  if (token && *token) fuzz::check(!(*token)->empty(), "an empty token read as one");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  char name[] = "/tmp/korvel-fuzz-credentials-XXXXXX";
  if (::mkdtemp(name) == nullptr) fuzz::fail("no temporary folder");
  folder = name;
  // A fixed key, so that seeds sealed with it open.
  std::ofstream(folder / "key", std::ios::binary) << std::string(32, '\x5a');
  std::filesystem::permissions(folder / "key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  protection = std::make_unique<platform::DataProtection>(folder / "key");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::text(data + 1, size - 1);
  constexpr std::string_view kEntropy = "korvel credential store v1";
  if (data[0] % 2 == 0) {
    auto sealed = protection->protect(input, kEntropy);
    fuzz::check(sealed.has_value(), "sealing failed");
    auto opened = protection->unprotect(*sealed, kEntropy);
    fuzz::check(opened && *opened == input, "what was sealed does not open to the same text");
    fuzz::check(!protection->unprotect(*sealed, "another purpose"), "opened with another purpose");
    check_table(*opened);
    check_token(input);
    if (!input.empty()) {
      auto token = app_lib::auth_token::file::dpapi_protect(*protection, input, "korvel-service");
      fuzz::check(token.has_value(), "sealing a token failed");
      check_token(std::string(app_lib::auth_token::file::kHeader) + *token);
    }
  } else {
    if (auto opened = protection->unprotect(input, kEntropy)) check_table(*opened);
    check_token(input);
  }
  return 0;
}
