// The browser sign-in's readers of outside input: the callback's query (judged against a fixed
// state), the token and user replies of the service. A decision to exchange always carries a code
// made of the allowed characters and comes only with the right state.
#include <string>

#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "fuzz_support.hpp"

namespace ds = app_lib::desktop_signin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  constexpr std::string_view kState = "AAAAAAAAAAAAAAAAAAAAAA";
  const auto decision = ds::decide_callback(kState, input);
  if (decision.kind == ds::CallbackDecision::Kind::Exchange) {
    fuzz::check(!decision.text.empty(), "an exchange without a code");
    fuzz::check(ds::query_param(input, "state") == std::string(kState), "an exchange without the state");
    for (char c : decision.text)
      fuzz::check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_',
                  "a code with a character outside the allowed set");
  }
  for (std::string_view key : {"state", "code", "error"}) (void)ds::query_param(input, key);
  if (auto token = ds::parse_token_response(input)) (void)token->size();
  (void)ds::parse_user_id(input);
  return 0;
}
