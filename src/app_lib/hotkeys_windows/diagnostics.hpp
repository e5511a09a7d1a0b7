#pragma once
// The opt-in hotkey diagnostics log: while the marker file "korvel-diag.on" exists, the hotkey
// worker and the hook thread append one line per record to "korvel-hotkeys.log" (the wall clock
// in milliseconds since 1970, " pid=", the process id, a blank and the record).
//
// Both files live in the user's own diagnostics folder, "korvel-diag-<uid>" in the temporary
// folder, which must be a real folder of this user closed to everyone else (0700): a folder or
// marker that someone else prepared never switches the log on. The log is created 0600, never
// through a link, and stops growing at its size cap (records past it are dropped).
//
// Threads: any. Each record opens, appends in one write and closes; every failure is ignored.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace app_lib::hotkeys_windows_worker {

inline constexpr std::string_view kDiagMarker = "korvel-diag.on";
inline constexpr std::string_view kDiagLog = "korvel-hotkeys.log";
inline constexpr std::size_t kDiagLogCap = 8 * 1024 * 1024;

// "<temp>/korvel-diag-<uid>", or the folder a test set.
std::filesystem::path diag_folder();
void set_diag_folder(std::optional<std::filesystem::path> folder);

// The marker exists in a private diagnostics folder; asked afresh on every call.
bool diag_enabled();
void diag_log(std::string_view line);

// The same for an explicit folder and cap.
bool diag_enabled_in(const std::filesystem::path& folder);
void diag_log_in(const std::filesystem::path& folder, std::string_view line, std::size_t cap = kDiagLogCap);

}  // namespace app_lib::hotkeys_windows_worker
