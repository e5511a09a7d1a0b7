#pragma once
// The desktop token: the secret that the receiver's guarded routes require in the header
// `x-korvel-desktop-token`. One per process, made on first use from a random version-4 UUID
// written as 32 lower-case hexadecimal digits; every companion run and agent run of the process
// shares it. Never logged.
#include <optional>
#include <string>
#include <string_view>

namespace base::net {
struct HttpRequest;
}

namespace app_lib::companion_core::event_receiver {

inline constexpr std::string_view kDesktopTokenHeader = "x-korvel-desktop-token";

// The process's token (made once, under a once-only initialisation).
const std::string& desktop_token();

// True only when `presented` is there, every byte is a tab or in 32..126, its length equals the
// token's, and all bytes are equal; the bytes are compared in constant time.
bool token_matches(std::optional<std::string_view> presented, std::string_view token);

// The check of the guarded routes: the first `x-korvel-desktop-token` header against
// desktop_token().
bool desktop_token_matches(const base::net::HttpRequest& request);

}  // namespace app_lib::companion_core::event_receiver
