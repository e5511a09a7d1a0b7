#include "app_lib/lib/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/cmdline.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/claude_app_turn_off.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_windows.hpp"
#include "app_lib/lib/run.hpp"

namespace app_lib::lib {
namespace {

constexpr const char* kSignInUrlFileVariable = "KORVEL_CLAUDE_SIGN_IN_URL_FILE";

// Ends the process with `code` without running any further start-up or clean-up code.
[[noreturn]] void exit_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

RoleAnswer maybe_run_browser_host() {
  return companion_core::korvel_browser::host_channel_windows::run_native_host_if_requested();
}

std::string clean_sign_in_url(std::string_view raw_argument) {
  const std::string text = base::text::decode_utf8_lossy(raw_argument);
  std::string_view url = base::text::trim_white_space(text);
  while (!url.empty() && url.front() == '"') url.remove_prefix(1);
  while (!url.empty() && url.back() == '"') url.remove_suffix(1);
  return std::string(url);
}

RoleAnswer maybe_run_sign_in_url_helper() {
  const char* file = std::getenv(kSignInUrlFileVariable);
  if (file == nullptr) return {false, 0};
  const std::string target(file);

  const auto& args = base::process_args();
  if (args.size() != 2) return {true, 1};
  const std::string url = clean_sign_in_url(args[1]);
  if (url.size() > kMaxSignInUrlBytes) return {true, 1};
  if (!claude_app_turn_off::write_file_atomically(target, url)) return {true, 1};
  return {true, 0};
}

int main(int argc, char** argv) {
  base::set_process_args(argc, argv);
  if (const auto [taken, code] = maybe_run_browser_host(); taken) exit_now(code);
  if (const auto [taken, code] = maybe_run_sign_in_url_helper(); taken) exit_now(code);
  return run();
}

}  // namespace app_lib::lib
