#pragma once
// Desktop tokens: the secrets that the receiver's guarded routes require in the header
// `x-korvel-desktop-token`. Each execution has its own: the hexadecimal form of its execution id,
// a ".", and the HMAC-SHA256 of that id under a key made once per process from the system's
// random generator (64 lower-case hexadecimal digits). An agent run is given only the token of
// its own execution, so it can speak for no other: a guarded request whose body names an
// execution must carry that execution's token. Tokens are never logged.
//
// Thread contract: every function may be called from any thread; the key is made under a
// once-only initialisation.
#include <optional>
#include <string>
#include <string_view>

namespace base::net {
struct HttpRequest;
}

namespace app_lib::companion_core::event_receiver {

inline constexpr std::string_view kDesktopTokenHeader = "x-korvel-desktop-token";

// The token of the execution `execution_id` (the empty id has one too, for runs that have none).
std::string execution_token(std::string_view execution_id);

// The execution whose token `presented` is; nothing unless `presented` is there, every byte is
// a tab or in 32..126, and its HMAC equals the one of the execution it names (compared in
// constant time).
std::optional<std::string> token_execution(std::optional<std::string_view> presented);

// True only when `presented` is there, every byte is a tab or in 32..126, its length equals the
// token's, and all bytes are equal; the bytes are compared in constant time.
bool token_matches(std::optional<std::string_view> presented, std::string_view token);

// The execution of the first `x-korvel-desktop-token` header of the request, when it is a valid
// token.
std::optional<std::string> request_execution(const base::net::HttpRequest& request);

// True when the first `x-korvel-desktop-token` header is the valid token of some execution.
bool desktop_token_matches(const base::net::HttpRequest& request);

}  // namespace app_lib::companion_core::event_receiver
