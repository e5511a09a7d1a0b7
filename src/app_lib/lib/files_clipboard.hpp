#pragma once
// Native file services of the web UI's file features: the list of files copied to the
// clipboard, putting files on the clipboard as a file-drop list, the records of the file
// picker, and the steps of saving a file the page sends (request headers, extension cleaning,
// the write).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/read.hpp"
#include "platform/clipboard.hpp"

namespace app_lib::dropped_files {
class DroppedFiles;
}

namespace shell {
class App;
}
namespace app_lib::dropped_files {
class DroppedFiles;
}

namespace app_lib::lib {

// ---- clipboard ----

// Blocks the calling thread for the given time; tests pass one that records the waits.
using Sleep = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds duration);  // the real wait

inline constexpr int kClipboardOpenAttempts = 4;
inline constexpr std::chrono::milliseconds kClipboardRetryWait{20};
inline constexpr std::size_t kMaxClipboardFiles = 32;
inline constexpr std::size_t kMaxClipboardPathUnits = 4096;

// The file-drop block (CF_HDROP) for the paths: the 20-byte header (list offset 20, drop point
// 0,0, non-client 0, wide 1), then each path as UTF-16 code units and a 16-bit zero, then one
// more 16-bit zero. Nothing when a path is not valid UTF-8, is empty or holds U+0000 (the
// block could not list it).
std::optional<std::vector<std::uint8_t>> build_hdrop_buffer(const std::vector<std::string>& paths);

// Opens the clipboard for `owner` (or with none): four attempts in all, 20 ms apart.
bool open_clipboard_with_retry(platform::clipboard::Clipboard& clipboard,
                               const platform::clipboard::OwnerWindow& owner, const Sleep& sleep);
bool open_clipboard_with_retry(const platform::clipboard::OwnerWindow& owner);

// The files on the clipboard: an empty list when it holds no file-drop list (the clipboard is
// not opened then); nothing when it cannot be opened or read, holds more than 32 files, or any
// path is empty, longer than 4,096 UTF-16 units, not absolute or holds a control character.
// The paths need not exist.
std::optional<std::vector<std::filesystem::path>> read_clipboard_file_paths(
    platform::clipboard::Clipboard& clipboard, const Sleep& sleep);
std::optional<std::vector<std::filesystem::path>> read_clipboard_file_paths();

// Replaces the clipboard's contents with a file-drop list of the paths, owned by the first
// window of the application. False when the list cannot be built, the application has no
// window, or the clipboard cannot be opened, emptied or set.
bool copy_files_to_clipboard(const shell::App& app, const std::vector<std::string>& paths,
                             platform::clipboard::Clipboard& clipboard, const Sleep& sleep);
bool copy_files_to_clipboard(const shell::App& app, const std::vector<std::string>& paths);

// Puts the screen recordings of a dictation on the clipboard: false, without touching the
// clipboard, unless there are 1 to 8 paths, each valid text of at most 4,096 bytes, absolute,
// free of control characters, ending in ".mp4" (any letter case) and naming an existing,
// non-empty regular file that is not a symbolic link. Runs on a blocking worker.
bool copy_files_to_clipboard_task(const shell::App& app, const std::vector<std::string>& paths,
                                  platform::clipboard::Clipboard& clipboard, const Sleep& sleep);
bool copy_files_to_clipboard_task(const shell::App& app, const std::vector<std::string>& paths);

// ---- file picker records ----

// The answer of "pick_files": the accepted paths in dialog order and how many were refused.
struct PickedFiles {
  std::vector<std::string> paths;
  std::uint64_t rejected = 0;
};
// {"paths": [...], "rejected": n}
nlohmann::ordered_json serialize_picked_files(const PickedFiles& files);

// The optional `filter` argument of "pick_files": from {"name", "extensions"} (other keys
// ignored) or ["name", [extensions]].
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
void json_read(const base::json::Node& node, FileFilter& out);
void json_write(base::json::Ordered& out, const FileFilter& value);

inline constexpr std::string_view kNoValidExtensions = "The file filter has no valid extensions";

// The body of "pick_files": an open dialog of the calling window (several files when `multiple`),
// with the filter's cleaned extensions ("The file filter has no valid extensions" when none is
// left, before any dialog opens). The chosen files are granted to the window; the answer holds
// the granted paths and how many chosen files were not. A cancel answers no paths, 0 refused.
// The dialog runs on the calling thread: call it from a blocking worker.
std::expected<PickedFiles, std::string> pick_files(shell::App& app, std::string_view window_label,
                                                   dropped_files::DroppedFiles& grants,
                                                   const std::optional<FileFilter>& filter, bool multiple);

// ---- saving a file the page sends ----

// The request headers of a command call with a raw body: names and values as sent.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of the header (name compared without regard to ASCII case), when every byte
// is a tab or from 0x20 to 0x7E, with percent escapes decoded, and the result valid UTF-8.
std::optional<std::string> request_header_text(const RequestHeaders& headers, std::string_view name);

// A file extension cleaned: white space trimmed, leading dots removed, ASCII capitals made
// small; at most 16 ASCII letters and digits, else nothing.
std::optional<std::string> normalize_file_extension(std::string_view text);

// Creates the file (or empties it) and writes every byte; the system's error text on failure.
std::expected<void, std::string> write_saved_file(const std::filesystem::path& path,
                                                  const std::vector<std::uint8_t>& bytes);

// The body of "save_file": `body` is the raw request body (none when the call carried JSON).
// Fails with "There is no file to save" without a body and "The file has no name" without a
// usable "x-file-name"; a clean "x-file-extension" gives the dialog one filter (the extension
// in capitals, with that extension). The save dialog suggests the name and belongs to the
// calling window; a cancel answers false, a written file true, a failed write its error text.
// The write runs on the calling thread: call it from a blocking worker.
std::expected<bool, std::string> save_file(shell::App& app, std::string_view window_label,
                                           const std::optional<std::vector<std::uint8_t>>& body,
                                           const RequestHeaders& headers);

}  // namespace app_lib::lib
