#pragma once
// The one running extension setup: its id, its cancel flag and the payload it last emitted.
//
// Thread contract: every function may be called from any thread; the slot's mutex is held only
// for each short read or write. The cancel flag is an atomic the running setup reads without it.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text/uuid.hpp"

namespace app_lib::companion_core::browser_extension_setup {

inline constexpr std::string_view kInvalidSetup = "Invalid browser extension setup.";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
struct Busy {};

// A copy of the running setup's last payload; none without a setup or before its first emission.
std::optional<nlohmann::json> current_setup();
// Tells the running setup with this id to cancel. An id that is not a UUID fails with
// kInvalidSetup; a well-formed id of another or of no setup is no error.
std::expected<void, std::string> cancel_setup(std::string_view setup_id);

// Claims the slot for a setup: its cancel flag, or busy while another setup holds it.
std::expected<CancelFlag, Busy> begin_setup(const base::text::Uuid& id);
void publish_setup_state(const base::text::Uuid& id, nlohmann::json payload);
// Empties the slot when it holds this setup.
void finish_setup(const base::text::Uuid& id);

// Releases the claimed slot on every way out of the scope that claimed it.
class SetupSlot {
 public:
  explicit SetupSlot(base::text::Uuid id) : id_(id) {}
  SetupSlot(const SetupSlot&) = delete;
  SetupSlot& operator=(const SetupSlot&) = delete;
  ~SetupSlot() { finish_setup(id_); }

 private:
  base::text::Uuid id_;
};

}  // namespace app_lib::companion_core::browser_extension_setup
