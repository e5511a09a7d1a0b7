#pragma once
// File grants: the web UI may read a file of this computer only after the user handed it to a
// window (dropped, picked or pasted). A grant belongs to one window label and one path, holds the
// file opened at the hand-over, lives 120 s, is used up when taken, and a window holds at most 32.
//
// DroppedFiles is shared state for the process's life; every member may be called from any
// thread. Its ordinary mutex is held only for a purge and one batch of inserts or one removal;
// files are opened before the lock is taken and read after it is released.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace base::async {
class Clock;
}

namespace app_lib::dropped_files {

inline constexpr std::chrono::seconds kGrantLife{120};
inline constexpr std::size_t kGrantsPerWindow = 32;
inline constexpr std::size_t kPathsPerHandOver = 32;
inline constexpr std::size_t kClipboardFiles = 8;
inline constexpr std::size_t kMaxFileBytes = 20'971'520;

inline constexpr std::string_view kFolder = "Folders cannot be added";
inline constexpr std::string_view kDropAgain = "Drop this file onto the input again to attach it";
inline constexpr std::string_view kUnavailable = "File drop is unavailable";
inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kTooLarge = "Files must be 20 MB or smaller";
inline constexpr std::string_view kReadFailed = "Could not read the dropped file";
inline constexpr std::string_view kInvalidName = "The dropped file has an invalid name";
inline constexpr std::string_view kClipboardUnavailable = "clipboard_files_unavailable";
inline constexpr std::string_view kTooManyClipboardFiles = "Attach at most 8 files at a time";
inline constexpr std::string_view kClipboardReadFailed = "Could not read clipboard files";

// A file opened for reading; closed with the last copy.
class OpenFile {
 public:
  explicit OpenFile(int fd);
  int fd() const { return *fd_; }

 private:
  std::shared_ptr<int> fd_;
};

// A grant's value: the open file, or the folder refusal.
using GrantValue = std::variant<OpenFile, std::string>;

class DroppedFiles {
 public:
  explicit DroppedFiles(const base::async::Clock* clock = nullptr);  // null: the real clock

  // The paths that were granted an open file (the first 32 absolute ones that open).
  std::vector<std::filesystem::path> register_grants(const std::string& label,
                                                     const std::vector<std::filesystem::path>& paths);
  // The grant, removed; kDropAgain when there is none (or it expired).
  std::expected<GrantValue, std::string> take_grant(const std::string& label, const std::filesystem::path& path);
  std::size_t size();

 private:
  struct Grant {
    GrantValue value;
    std::chrono::steady_clock::time_point registered;
  };
  using Key = std::pair<std::string, std::filesystem::path>;
  void purge();  // with the mutex held

  const base::async::Clock* clock_;
  std::mutex mutex_;
  std::map<Key, Grant> grants_;
};

// Opens the path for reading when it is a regular file (no link, folder, device or pipe).
std::expected<OpenFile, std::string> open_regular_file(const std::filesystem::path& path);

// {name, contentType, data} of a granted file, read through its handle.
std::expected<nlohmann::ordered_json, std::string> read_granted_file(const OpenFile& file,
                                                                    const std::filesystem::path& path);
// Takes the grant and reads it.
std::expected<nlohmann::ordered_json, std::string> read_dropped_grant(DroppedFiles& table, const std::string& label,
                                                                     const std::filesystem::path& path);

// The content type a file's extension names; "application/octet-stream" when unknown.
std::string content_type_by_extension(const std::filesystem::path& path);

// (granted paths as text, number of picked paths not granted).
std::pair<std::vector<std::string>, std::size_t> grant_picked_files(DroppedFiles& table, const std::string& label,
                                                                    const std::vector<std::filesystem::path>& paths);

// Trimmed, without leading dots, lower case, letters and digits only, without repeats.
std::vector<std::string> clean_extension_filters(const std::vector<std::string>& filters);

// The clipboard's file paths; nothing when it cannot be read or its list is unusable (more than
// 32 entries, an empty, over-long, relative or control-character entry).
using ClipboardFiles = std::function<std::optional<std::vector<std::filesystem::path>>()>;
std::optional<std::vector<std::filesystem::path>> read_clipboard_file_list();

// read_clipboard_files: the files on the clipboard, read through a private grant table.
std::expected<nlohmann::ordered_json, std::string> read_clipboard_files(const std::string& label,
                                                                       const ClipboardFiles& clipboard);

}  // namespace app_lib::dropped_files
