#pragma once
// Sign-in capture of an added Claude login: the run names this program as the browser, a second
// instance of it writes the sign-in address into the run's folder, and the watch task here
// accepts only a genuine Claude sign-in page whose answer goes back to a loopback port, and shows
// it in a window of the program (the default browser when no window can be made).
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "base/process/process.hpp"

namespace shell {
class App;
}

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_setup::sign_in_window {

inline constexpr std::string_view kRootFolder = "cli-login-sign-in";
inline constexpr std::string_view kUrlFile = "sign-in-url";
inline constexpr std::string_view kWindowLabelPrefix = "claude-sign-in-";
inline constexpr std::string_view kDefaultTitle = "Sign in to Claude";
inline constexpr std::chrono::milliseconds kPollPause{200};
inline constexpr std::chrono::seconds kFolderAgeLimit{3600};

// The run's folder, removed with everything in it when the last holder lets go (errors ignored).
class SignInFolder {
 public:
  explicit SignInFolder(std::filesystem::path path) : path_(std::move(path)) {}
  SignInFolder(SignInFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SignInFolder& operator=(SignInFolder&& other) noexcept;
  SignInFolder(const SignInFolder&) = delete;
  SignInFolder& operator=(const SignInFolder&) = delete;
  ~SignInFolder();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path url_file() const { return path_ / kUrlFile; }
  void release();

 private:
  std::filesystem::path path_;
};

// Makes `<data>/cli-login-sign-in`, removes entries in it last written more than an hour before
// `now`, and a fresh folder named by a random UUID. "Cannot prepare the sign-in window: <cause>".
std::expected<SignInFolder, std::string> prepare_sign_in_folder(
    const std::expected<std::filesystem::path, std::string>& data_dir, std::filesystem::file_time_type now);

// Sets BROWSER to `own_executable` and KORVEL_CLAUDE_SIGN_IN_URL_FILE to the folder's address
// file, on the command only.
std::expected<void, std::string> capture_sign_in_url_env(
    const SignInFolder& folder, base::process::Command& command,
    const std::optional<std::filesystem::path>& own_executable);

// The normalised address when `text` (trimmed) is an https address on a Claude host (or a
// subdomain), with a path ending in "/oauth/authorize" and a redirect_uri query value that begins
// with "http://localhost:" or "http://127.0.0.1:"; none otherwise.
std::optional<std::string> accept_sign_in_url(std::string_view text);

// The title trimmed, without control characters, at most 120 characters; kDefaultTitle when
// nothing is left.
std::string sign_in_window_title(const std::optional<std::string>& requested);

// Shows the page in the window "claude-sign-in-<run id>" (480 by 720), whose close cancels the
// run; true. When no window can be made, opens the default browser instead; false.
bool open_sign_in_window(shell::App& app, std::string_view run_id, const std::optional<std::string>& title,
                         const std::string& url);
// Closes the run's sign-in window, if open, without counting as the user's close.
void close_sign_in_window(shell::App& app, std::string_view run_id);

// Waits for the address file (a read every 200 ms) until it is read or `stop` fires; accepts,
// removes the folder, opens the window and publishes the page. The folder is removed however the
// task ends.
boost::asio::awaitable<void> watch_sign_in_url(shell::App app, std::string run_id, SignInFolder folder,
                                               std::optional<std::string> title,
                                               one_shot_cli::process::CancelSignal stop, base::async::Clock& clock);

}  // namespace app_lib::companion_core::runtime_setup::sign_in_window
