// The list of saved Claude logins (cli-logins.json) as the core reads it: a list of checked
// logins, or the one damaged-list text. A list that reads, written as the program writes it,
// reads back as the same list.
#include <string>

#include "app_lib/cli_logins/cli_logins.hpp"
#include "fuzz_support.hpp"

namespace cl = app_lib::cli_logins;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto logins = cl::parse_logins(fuzz::text(data, size));
  if (!logins) {
    fuzz::check(logins.error() == cl::kDamaged, "a refusal with another text");
    return 0;
  }
  for (const auto& login : *logins) {
    fuzz::check(login.id.size() == 36 && !login.cli.empty() && !login.name.empty(), "a login that is not checked");
    fuzz::check(cl::validate_name(login.name).value_or("") == login.name, "a name that is not its own trimmed form");
  }
  const auto again = cl::parse_logins(app_lib::lib::serialize_cli_logins(*logins));
  fuzz::check(again && *again == *logins, "the written list does not read back");
  return 0;
}
