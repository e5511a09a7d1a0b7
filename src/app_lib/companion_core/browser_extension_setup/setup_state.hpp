#pragma once
// The state of a running extension setup, as the settings and onboarding pages read it, and its
// cancellation. The setup flow keeps its state here while it runs.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::browser_extension_setup {

inline constexpr std::string_view kInvalidSetup = "Invalid browser extension setup.";

// A copy of the running setup's state (taken under the setup lock), or none.
std::optional<nlohmann::json> current_setup();
// Tells the running setup with this id to cancel. An id that is not a UUID fails with
// kInvalidSetup; a well-formed id of another or of no setup is no error.
std::expected<void, std::string> cancel_setup(std::string_view setup_id);

// For the setup flow: the running setup (its id and state), its end, and whether it was asked to
// cancel.
void begin_setup(std::string id, nlohmann::json state);
void update_setup(nlohmann::json state);
void end_setup();
bool cancel_requested(std::string_view setup_id);

}  // namespace app_lib::companion_core::browser_extension_setup
