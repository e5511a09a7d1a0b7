#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace app_lib::lib {

// Chooses the launch's role and runs it; returns the process's exit code. The browser host and
// the sign-in URL helper end the process at once with their own code and never return.
int main(int argc, char** argv);

// A role test's answer: (role taken, exit code; the code counts only when taken).
using RoleAnswer = std::pair<bool, int>;

// First role: the browser's native-messaging host (an argument after the program path that
// begins with "chrome-extension://").
RoleAnswer maybe_run_browser_host();

// Second role: the sign-in URL helper of an agent login (KORVEL_CLAUDE_SIGN_IN_URL_FILE set,
// even to an empty value). Writes its one argument, cleaned, to that file; exit code 0 or 1.
// Prints and logs nothing.
RoleAnswer maybe_run_sign_in_url_helper();

// The longest sign-in URL the helper writes, in bytes.
inline constexpr std::size_t kMaxSignInUrlBytes = 4096;

// The helper's cleaning of its argument: raw bytes decoded as UTF-8 (ill-formed parts become
// U+FFFD), Unicode white space trimmed from both ends, then every double quote at either end
// removed. Quotes and white space inside stay.
std::string clean_sign_in_url(std::string_view raw_argument);

}  // namespace app_lib::lib
