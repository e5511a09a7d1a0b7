#pragma once
// Which links an agent may open: secure web pages and plain-http pages on this computer go to a
// browser; links of a fixed set of app schemes go to the desktop's handler for the scheme;
// everything else is refused with a text that tells the agent what to do instead.
#include <expected>
#include <optional>
#include <string>
#include <string_view>


namespace app_lib::desktop_app_links {

// The scheme in ASCII lower case (letter, then letters, digits, "+", "-", "."), or nothing.
std::optional<std::string> url_scheme(std::string_view text);
// The host of "scheme://[user@]host[:port]/...", brackets removed; may be empty.
std::optional<std::string> url_host(std::string_view text);
// The host without trailing full stops, in ASCII lower case; nothing when only dots remain.
std::optional<std::string> normalized_url_host(std::string_view text);
// https://..., or http:// on localhost, 127.0.0.1 or [::1]; no quotation mark or control byte.
bool is_allowed_web_url(std::string_view text);
// The link with its scheme lower-cased when its scheme is an app-link scheme and it holds no
// quotation mark, control character or white space; else nothing.
std::optional<std::string> normalize_app_link(std::string_view text);
// The refusal for a text that is neither an allowed web address nor an app link.
std::string app_link_refusal(std::string_view text);

}  // namespace app_lib::desktop_app_links
