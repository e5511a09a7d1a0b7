#pragma once
// What the attachment sources and the image commands use of the program: the stored account
// token, the service addresses this build accepts, the roots of the account-local image store and
// of the runtime state, and the account identity. `program_services` gives the running program's;
// tests build their own.
//
// A Services value is immutable once built and may be shared across tasks and threads.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace shell {
class App;
}
namespace base::async {
class Clock;
}

namespace app_lib::companion_core::image_content {

class CompanionImageCache;

inline constexpr std::string_view kSignIn = "Sign in to access local images";
inline constexpr std::string_view kRetiredSession = "Local image request belongs to a retired account session";
inline constexpr std::string_view kAddressMismatch = "This sign-in address does not match this Korvel app.";

struct Services {
  // The stored token (none when nobody is signed in) or the store's error text.
  std::function<std::expected<std::optional<std::string>, std::string>()> load_token;
  // The service addresses of this installation's environment (no trailing "/"); the first one is
  // the default, used for the address "/".
  std::vector<std::string> service_addresses;
  // The account-local store's root once it has been registered.
  std::function<std::optional<std::filesystem::path>()> store_root;
  // The folder document attachments are kept under.
  std::function<std::optional<std::filesystem::path>()> runtime_state_dir;
  // The account scope of (root, address, token); default: identity::fetch_account_identity.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::filesystem::path root,
                                                                                std::string api_base,
                                                                                std::string token)>
      fetch_identity;
  std::shared_ptr<CompanionImageCache> cache;
  std::chrono::milliseconds download_timeout{30'000};
};

// The running program's services (token store, channel's addresses, the registered store root,
// the process's companion image cache). Without an application handle, the one registered with
// the account-local store is used; before any is registered no token is found.
std::shared_ptr<const Services> program_services(const shell::App& app);
std::shared_ptr<const Services> program_services();

// The service addresses of the running build's release channel.
std::vector<std::string> channel_service_addresses(const shell::App& app);

// Every trailing "/" removed, then every trailing "/api/v1" (with the slashes before it).
std::string strip_api_suffix(std::string_view address);

// The given token is still the stored one.
std::expected<void, std::string> check_session_token(const Services& services, std::string_view token);

// The normalised service address ("/" stands for the default one), when this build accepts it.
std::expected<std::string, std::string> local_image_api_base(const Services& services, std::string_view api_url);

// The stored account identity for (root, address, token): none, the 64 digits, or an error.
std::expected<std::optional<std::string>, std::string> check_account_identity(const std::filesystem::path& root,
                                                                              std::string_view api_base,
                                                                              std::string_view token);

}  // namespace app_lib::companion_core::image_content
