#pragma once
// The links of the app's own scheme that the service's e-mails carry: a reset link, a sign-in
// link and an e-mail-verified link, each optionally naming the service origin it came from.
#include <expected>
#include <string>
#include <string_view>

#include "app_lib/release_channel/release_channel.hpp"

namespace app_lib::lib {

inline constexpr std::string_view kInvalidEmailLink = "This email link is invalid or belongs to another Korvel app.";
inline constexpr std::size_t kMaxEmailLinkBytes = 2048;

struct EmailLink {
  enum class Kind { reset, sign_in, email_verified };
  Kind kind = Kind::email_verified;
  std::string code;   // reset links
  std::string state;  // reset and sign-in links
  bool operator==(const EmailLink&) const = default;
};

// Within [min, max] bytes, every byte an ASCII letter, digit, "-", ".", "_" or "~".
bool unreserved_text(std::string_view text, std::size_t min, std::size_t max);

// Whether an e-mail link's `origin` parameter names the channel's service: the channel origin in
// production and preview; in the local channel any plain-HTTP origin on the loopback host.
bool email_link_origin_allowed(release_channel::Channel channel, std::string_view text);

// The kind and values of a link of this app's scheme ("korvel-app", or "korvel-local-dev-app" in
// the local channel); anything else is kInvalidEmailLink.
std::expected<EmailLink, std::string> check_email_link_app(release_channel::Channel channel, std::string_view link);

}  // namespace app_lib::lib
