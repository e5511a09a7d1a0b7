#pragma once
// Registered hot keys: the global chords of a modifier and one ordinary key (Alt + Space) that
// the desktop itself delivers. Which bindings are registered, the table of registrations in
// force, the registration pass with its rollback and restore, the requests of the binding
// commands, and the registration status with its event "shortcut-registration-status".
//
// Thread contract: everything that touches a HotKeys object runs on the shortcut input thread
// (register_all, apply_request, unregister_all, run_input_thread). send_request,
// input_thread_running, lookup_action, registered, failed and emit_registration_status may be
// called from any thread. Lock order in a pass: the request queue (only to take one request),
// the previous registrations, the failed registrations, the table (to the end of the pass), the
// failed registrations again, the previous registrations, the status.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/shortcut_registry/catalogue.hpp"
#include "platform/hotkeys/hotkeys.hpp"

namespace app_lib::hotkeys_windows_registered {

using shortcut_registry::Binding;
using shortcut_registry::ShortcutStore;

// The label of a whole binding in the language of table index `language` ("Alt + Space",
// "Hold Ctrl + Windows"); may be empty.
std::string binding_label(const Binding& binding, std::uint8_t language);

struct HotKeyRegistration {
  Binding binding;
  std::uint32_t modifiers = 0;  // platform::hotkeys::kMod* flags, kModNoRepeat always
  std::uint32_t vk = 0;
  std::uint8_t action = 0;  // the HotkeyAction order
  bool operator==(const HotKeyRegistration&) const = default;
};
// By hot-key id: the position among the effective bindings of the store.
using Plan = std::map<std::int32_t, HotKeyRegistration>;

// The six ids that registered hot keys (and the matcher) trigger, in HotkeyAction order.
std::optional<std::uint8_t> action_of(std::string_view id);
std::optional<std::uint32_t> virtual_key(std::string_view name);
// The registration of one effective binding, when it is a global chord of an action whose first
// non-modifier key has a virtual key.
std::optional<HotKeyRegistration> registration_status(const ActiveBinding& entry);
Plan registration_plan(const ShortcutStore& store);

// ---- requests of the binding commands ----

// One reply: nothing (success) or an error text; closed when the request is dropped unanswered.
class ReplySlot {
 public:
  void send(std::optional<std::string> error);
  void close();
  // Waits until a reply or the close, or until `clock` passes `deadline` (checked at least every
  // 20 ms of real time). Outer none: no reply (timed out or closed).
  std::optional<std::optional<std::string>> wait_until(const std::function<std::chrono::steady_clock::time_point()>& now,
                                                       std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::optional<std::string>> reply_;
  bool closed_ = false;
};

// Who has a request: still waiting, taken by the input thread, or abandoned by its command.
enum class RequestClaim : int { Pending = 0, Taken = 1, Abandoned = 2 };

struct RegistrationRequest {
  enum class Kind { Apply, Restore };
  Kind kind = Kind::Apply;
  ShortcutStore store;  // for Apply
  std::shared_ptr<ReplySlot> reply;
  std::shared_ptr<std::atomic<int>> claim;  // a RequestClaim
};

// The shortcut input thread is running (its request channel exists).
bool input_thread_running();
// Queues a request for the input thread; false when none runs.
bool send_request(RegistrationRequest request);

// ---- the passes (input thread) ----
void register_all(platform::hotkeys::HotKeys& keys);
void apply_request(platform::hotkeys::HotKeys& keys);
void unregister_all(platform::hotkeys::HotKeys& keys);

// The action of a registration in force, for a hot-key event.
std::optional<std::uint8_t> lookup_action(std::int32_t id);
Plan registered();
Plan failed();

// Stores the status and, once the application handle is known, sends it to every window.
void emit_registration_status(std::optional<std::string> text);

// The saved store, or the load error's text while one is recorded.
std::expected<ShortcutStore, std::string> saved_shortcuts();

// The body of the shortcut input thread: registers the saved bindings, then until `stop` is set
// handles the pending requests every 50 ms and passes every press of a registered hot key to
// `on_hot_key` with its action (releases to `on_release`, when given); at the end unregisters
// everything.
void run_input_thread(platform::hotkeys::HotKeys& keys, const std::atomic<bool>& stop,
                      const std::function<void(std::uint8_t action)>& on_hot_key,
                      const std::function<void(std::uint8_t action)>& on_release = {});

}  // namespace app_lib::hotkeys_windows_registered
