#pragma once
// Opening the sign-in page that an agent program's background login waits on in the user's
// browser, in place of the window that shows it.
#include <expected>
#include <string>
#include <string_view>

namespace shell {
class App;
}

namespace app_lib::desktop_signin {

inline constexpr std::string_view kNoSignInPage = "no sign-in page is waiting for this setup";
inline constexpr std::string_view kNotAWebPage = "the sign-in page is not a web address";

// The page came from the agent program's output: only an absolute http(s) address is opened.
std::expected<void, std::string> open_setup_sign_in_page(shell::App& app, std::string_view run_id);
void close_setup_sign_in_window(shell::App& app, std::string_view run_id);

}  // namespace app_lib::desktop_signin
