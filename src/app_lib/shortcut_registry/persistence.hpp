#pragma once
// The user's shortcut settings on disk and in the process:
// - `shortcut-overrides.json`: {id: Binding...} for every override except that of
//   shortcut.dictation.anywhere; `shortcut-state.json`: {"overrides"?, "disabled"?, "needsKey"?}
//   (that one override, the switched-off shortcuts, those waiting for new keys). Both in the
//   application's data folder, two-space indentation, no version member.
// - the process-wide store behind a reader-writer lock, its revision counter and the load error.
//
// Thread contract: load_store runs once on the setup path, before any reader of the store
// exists. The store, the load error and the application handle are each under their own lock
// and may be read from any thread; the store is only ever replaced whole (the saver swaps it and
// then increments the revision, so a reader that sees a new revision and then reads the store
// finds the new content). Lock order: never two of these locks at once.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app_lib/shortcut_registry/catalogue.hpp"
#include "shell/app.hpp"

namespace app_lib::lib {
class SharedTextSlot;
}

namespace app_lib::shortcut_registry {

inline constexpr std::string_view kOverridesFile = "shortcut-overrides.json";
inline constexpr std::string_view kStateFile = "shortcut-state.json";
// Where an unreadable state file is kept aside, so that the next save does not lose it.
inline constexpr std::string_view kBadStateFile = "shortcut-state.json.bad";
// The one override that lives in the state file.
inline constexpr std::string_view kStateOverrideId = "shortcut.dictation.anywhere";

// The content of `shortcut-state.json`.
struct State {
  std::map<std::string, Binding> overrides;
  std::set<std::string> disabled;
  std::set<std::string> needs_key;
};

// ---- the file formats (no I/O; fuzzed) ----
std::expected<std::map<std::string, Binding>, std::string> read_overrides_text(std::string_view text);
std::expected<State, std::string> read_state_text(std::string_view text);
std::string write_overrides_text(const std::map<std::string, Binding>& overrides);
std::string write_state_text(const State& state);

// ---- files ----
// The application's data folder (roaming app data joined with the identifier), or the error.
std::expected<std::filesystem::path, std::string> data_dir(const shell::App& app);
// The whole file, none when it does not exist, or the system's error text (a folder in its
// place, access denied, bytes that are not UTF-8).
std::expected<std::optional<std::string>, std::string> read_optional_file(const std::filesystem::path& path);
// Writes `<name>.tmp` in `folder` and renames it over `<name>`; the error text of the failing step.
std::expected<void, std::string> write_atomic(const std::filesystem::path& folder, std::string_view name,
                                              std::string_view bytes);
// Writes both settings files of `store` together: creates the folder, writes both temporary
// files, then renames the state file and the overrides file into place; when the second rename
// fails the earlier state file is put back. Either both files follow `store` or neither changed.
std::expected<void, std::string> write_settings(const std::filesystem::path& folder, const ShortcutStore& store);

// ---- process-wide state ----
class StoreCell {
 public:
  ShortcutStore get() const;
  void replace(ShortcutStore store);

 private:
  mutable std::shared_mutex mutex_;
  ShortcutStore store_;
};
StoreCell& store();
// Incremented after every swap of the store, every change of the shortcut-recording flag and
// every webview recovery; read by the hotkey worker.
std::atomic<std::uint64_t>& store_revision();
// "Saved shortcuts could not be loaded. Reset to defaults to recover: <reason>" while set.
lib::SharedTextSlot& load_error();
// The application handle kept by the first load, for the registration status events.
void keep_app_handle(const shell::App& app);
std::optional<shell::App> app_handle();
// Tests: forgets the kept handle, so the next load keeps its own application's.
void forget_app_handle();

// Reads, merges, checks and publishes the saved settings of `folder` (or gives up with the
// folder's error); never fails. Writes no settings file (an unreadable state file is copied
// aside to `shortcut-state.json.bad`).
void load_store_from(const std::expected<std::filesystem::path, std::string>& folder);
void load_store(const shell::App& app);

}  // namespace app_lib::shortcut_registry

namespace app_lib::hotkeys_windows {
// Under the store's read lock: none when disabled or not in the catalogue, else the override,
// else the default.
std::optional<shortcut_registry::Binding> describe_binding(std::string_view id);
// The effective bindings of the process-wide store.
std::vector<hotkeys_windows_registered::ActiveBinding> enabled_bindings();
}  // namespace app_lib::hotkeys_windows
