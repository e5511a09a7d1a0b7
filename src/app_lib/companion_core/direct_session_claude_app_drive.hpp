#pragma once
// Driving the Claude desktop app for an in-app start: bring a Claude window forward while the
// user is idle, open a new session (Ctrl+N), wait for it to show the task folder, put the focus
// into its message field (the composer), paste the prompt through the clipboard, press Enter and
// wait until Claude takes the prompt. Everything is decided from snapshots of the app's
// accessibility tree with the pure rules below; keys go only to a Claude window in front, the
// pointer is never moved, and the user's clipboard is put back unless it changed meanwhile.
//
// Threads: drive_app and open_new_session block their thread (a blocking-pool job) for up to
// 120 s; the rules are pure and safe anywhere. A ClaudeAppUi is used from one thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app_lib/companion_core/coding_app_handoff_platform.hpp"
#include "app_lib/companion_core/direct_session_claude_app_start.hpp"

namespace platform::desktop {
class Desktop;
}

namespace app_lib::companion_core::direct_session_claude_app_drive {

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_claude_app_drive";

// ---- snapshots and the rules over them

enum class ElementKind : std::uint8_t { TextEntry, Button, Text, Other };
// "Edit", "Document", "ComboBox": text entry; "Button"; "Text"; anything else: other.
ElementKind kind_of(std::string_view control_type_name);

struct AppElement {
  std::optional<std::size_t> parent;  // index into the same snapshot
  std::string name;
  std::string value;
  bool is_password = false;
  bool has_keyboard_focus = false;
  ElementKind kind = ElementKind::Other;
  bool operator==(const AppElement&) const = default;
};
using Snapshot = std::vector<AppElement>;

// Split at Unicode white space, empty pieces dropped, joined by one space.
std::string collapse_whitespace(std::string_view text);
// The checkout folder's last component (trailing "/" and "\" removed first).
std::string last_word(std::string_view folder);
// The unnamed focused text entry when there is exactly one; else the one unnamed text entry that
// shares a group (within 8 ancestors) with a "Send" button and no other text entry.
std::optional<std::size_t> find_composer(const Snapshot& snapshot);
bool near_composer(const Snapshot& snapshot, std::size_t composer, std::size_t element);
// A whole-word mention of the folder name (any case) in a label near the composer that does not
// just repeat the composer's text. An empty folder name is always in.
bool in_task_folder(const Snapshot& snapshot, std::size_t composer, std::string_view folder);
// The one text entry whose collapsed value is the collapsed prompt.
std::optional<std::size_t> find_prompt_field(const Snapshot& snapshot, std::string_view prompt);
std::optional<std::size_t> prompt_ready(const Snapshot& snapshot, std::optional<std::size_t> field,
                                        std::string_view folder);
// Same length assumed.
bool same_elements(const Snapshot& a, const Snapshot& b);

struct Diagnostics {
  std::vector<std::string> labels_near;                      // at most 20
  std::vector<std::tuple<std::string, bool, bool>> fields;   // (name, empty, focused)
  std::vector<std::string> buttons;                          // at most 40
};
Diagnostics diagnostics(const Snapshot& snapshot, std::optional<std::size_t> composer);
// ["a", "b"] and [("a", true, false)].
std::string list_text(const std::vector<std::string>& names);
std::string fields_text(const std::vector<std::tuple<std::string, bool, bool>>& fields);

// ---- the outcome

struct AppDriveOutcome {
  enum class Kind : std::uint8_t { Started, NotOpened, Left };
  Kind kind = Kind::Started;
  std::string reason;
  static AppDriveOutcome started() { return {Kind::Started, {}}; }
  static AppDriveOutcome not_opened(std::string r) { return {Kind::NotOpened, std::move(r)}; }
  static AppDriveOutcome left(std::string r) { return {Kind::Left, std::move(r)}; }
  // Started, NotOpened("..."), Left("...").
  std::string debug() const;
  bool operator==(const AppDriveOutcome&) const = default;
};

// ---- the app as the drive sees it

// One clipboard entry: a data format (a MIME type here) and its bytes.
struct ClipboardItem {
  std::string format;
  std::string data;
  bool operator==(const ClipboardItem&) const = default;
};

class ClaudeAppUi {
 public:
  virtual ~ClaudeAppUi() = default;
  // Every visible Claude window's elements, windows in listing order (the element references
  // are kept for focus()).
  virtual Snapshot snapshot() = 0;
  // The foreground window (its root) belongs to the Claude app.
  virtual bool claude_in_front() = 0;
  // No input of the user's within 1 s (hooks) and 1500 ms (the system).
  virtual bool user_idle() = 0;
  // Asks the first Claude window to come to the front; true when it did.
  virtual bool raise_app_window() = 0;
  // Moves the keyboard focus to an element of the last snapshot; false (logged) when it could not.
  virtual bool focus(std::size_t index) = 0;
  // One key chord (X11 keysyms: modifiers, then the key), sent as it is.
  virtual bool send_chord(const std::vector<std::uint32_t>& modifiers, std::uint32_t key) = 0;
  // The clipboard: its change counter, its items (none when it cannot be opened), and replacing
  // them (false when it cannot).
  virtual std::optional<std::uint64_t> clipboard_sequence() = 0;
  virtual std::optional<std::vector<ClipboardItem>> clipboard_items() = 0;
  virtual bool set_clipboard(const std::vector<ClipboardItem>& items) = 0;
  // The drive's clock: polls sleep through it.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// Keysyms of the chords the drive sends.
inline constexpr std::uint32_t kControl = 0xffe3;  // Control_L
inline constexpr std::uint32_t kKeyN = 0x006e;
inline constexpr std::uint32_t kKeyV = 0x0076;
inline constexpr std::uint32_t kReturn = 0xff0d;

// The formats the prompt goes on the clipboard with: its text, and the hint that keeps clipboard
// managers from recording it.
std::vector<ClipboardItem> prompt_clipboard(std::string_view prompt);

// What the drive keeps of the user's clipboard while the prompt is on it.
struct SavedClipboard {
  std::vector<ClipboardItem> items;
  std::uint64_t sequence = 0;
};
// Saves the user's items and puts the prompt on; none (and the user's items back) on failure.
std::optional<SavedClipboard> stage_prompt_clipboard(ClaudeAppUi& ui, std::string_view prompt);
// Puts the saved items back unless the clipboard changed since the prompt went on.
void restore_saved_clipboard(ClaudeAppUi& ui, SavedClipboard saved);

struct DriveTimes {
  std::chrono::milliseconds overall{120'000};
  std::chrono::milliseconds session_wait{10'000};
  std::chrono::milliseconds focus_wait{10'000};
  std::chrono::milliseconds shown_wait{10'000};
  std::chrono::milliseconds taken_wait{15'000};
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds raise_every{5'000};
};

// The drive from "bring forward" to "prompt taken", on an app found already.
AppDriveOutcome open_new_session(ClaudeAppUi& ui, const direct_session_claude_app_start::PendingAppStart& start,
                                 const std::string& prompt, std::chrono::steady_clock::time_point deadline,
                                 const DriveTimes& times = {});

// The Claude app as the drive sees it on a desktop: the windows whose process runs the app's
// executable, their accessibility trees, key chords through the desktop's input (only while a
// Claude window is in front; the drive checks) and the desktop's clipboard.
std::unique_ptr<ClaudeAppUi> desktop_claude_ui(std::shared_ptr<platform::desktop::Desktop> desktop,
                                               coding_app_handoff::CodingAppIdentity identity);

// The whole drive on the user's desktop: the Claude app's identity from the "claude" link
// handler, its windows through the program's desktop, then open_new_session.
AppDriveOutcome drive_app(const direct_session_claude_app_start::PendingAppStart& start, const std::string& prompt,
                          std::chrono::steady_clock::time_point deadline);

// Replaces the drive (tests); an empty function restores the desktop one.
using AppDriver = std::function<AppDriveOutcome(const direct_session_claude_app_start::PendingAppStart& start,
                                                const std::string& prompt,
                                                std::chrono::steady_clock::time_point deadline)>;
void set_app_driver(AppDriver driver);
AppDriveOutcome run_app_driver(const direct_session_claude_app_start::PendingAppStart& start,
                               const std::string& prompt, std::chrono::steady_clock::time_point deadline);

}  // namespace app_lib::companion_core::direct_session_claude_app_drive
