// The service's answers to the e-mail flows and the e-mail links handed to the app: each is read
// without a crash, and what is accepted holds the promised shape.
#include <string>

#include "app_lib/desktop_signin/credentials.hpp"
#include "app_lib/desktop_signin/email_recovery/exchange.hpp"
#include "app_lib/desktop_signin/email_recovery/flows.hpp"
#include "app_lib/lib/email_links.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace er = app_lib::desktop_signin::email_recovery;
  namespace lib = app_lib::lib;
  using app_lib::release_channel::Channel;
  const std::string_view text = fuzz::text(data, size);

  for (unsigned status : {200u, 400u, 403u, 429u, 500u}) {
    auto outcome = er::exchange::read_answer(status, text);
    if (outcome && status != 200) fuzz::check(status == 403, "an error status read as a reply");
    if (outcome) (void)er::signed_in_token(*outcome);
  }
  if (auto token = app_lib::desktop_signin::credential_exchange::login_token(text))
    fuzz::check(token->size() >= 33 && token->starts_with(er::account_token_prefix()), "an unsound token accepted");

  for (Channel channel : {Channel::Production, Channel::Preview, Channel::Local}) {
    if (auto link = lib::check_email_link_app(channel, text)) {
      fuzz::check(text.size() <= lib::kMaxEmailLinkBytes, "an over-long link accepted");
      if (link->kind != lib::EmailLink::Kind::email_verified)
        fuzz::check(lib::unreserved_text(link->state, 16, 128), "a link state outside its alphabet");
      if (link->kind == lib::EmailLink::Kind::reset)
        fuzz::check(lib::unreserved_text(link->code, 16, 512), "a reset code outside its alphabet");
    }
  }
  return 0;
}
