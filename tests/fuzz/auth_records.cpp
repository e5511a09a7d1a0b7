// What the agent programs leave about their sign-in: a Claude Code credentials record (read at a
// fixed wall time) and the JSON of Claude Code's status command. A record that reads holds a
// token that is not blank, taken from the record's own text.
#include <string>

#include "app_lib/companion_core/runtime_claude_auth.hpp"
#include "app_lib/companion_core/runtime_claude_sign_in.hpp"
#include "base/async/clock.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace ca = app_lib::companion_core::runtime_claude_auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  static base::async::ManualClock clock;
  if (auto token = ca::parse_claude_credentials(input, &clock)) {
    fuzz::check(!base::text::trim_white_space(token->access_token).empty(), "a blank token");
  }
  if (auto status = ca::parse_auth_status(input)) {
    fuzz::check(base::text::trim_white_space_start(input).starts_with('{'), "a status that is no object");
  }
  return 0;
}
