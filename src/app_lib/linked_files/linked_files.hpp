#pragma once
// The local files the user linked into the web UI, per account, by link id: linked-files.json in
// the application's data folder, loaded once and rewritten whole (through a flushed
// ".json.partial" and a rename) after every change; a file that cannot be read as the table is
// set aside as ".json.corrupt". A link may be bound to one frame, which every lookup must name.
// Each account keeps at most 5,000 links (the oldest go). The handle of a file granted at the
// moment of linking is kept for 120 s for the first read.
//
// LinkedFiles is shared state for the process's life; its operations are blocking file work
// (callers run them on the blocking pool) and may run on any thread. The links mutex is held for
// a whole operation, load and save included; the pending-handle mutex only for its table. The two
// are never held together.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app_lib/dropped_files/dropped_files.hpp"
#include "base/json/read.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::linked_files {

inline constexpr std::string_view kUnknownLink = "unknown-link";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::size_t kLinksPerAccount = 5'000;
inline constexpr std::chrono::seconds kPendingLife{120};

struct Link {
  std::string path;
  std::uint64_t linked_at = 0;
  std::optional<std::string> frame_id;
  bool operator==(const Link&) const = default;
};
void json_read(const base::json::Node& node, Link& out);
void json_write(nlohmann::ordered_json& out, const Link& value);

using AccountLinks = std::map<std::string, Link>;
using LinksTable = std::map<std::string, AccountLinks>;
using Result = std::expected<void, std::string>;

// The table out of the file's text; an error for anything that is not the table.
std::expected<LinksTable, std::string> parse_links(std::string_view text);
// Compact, accounts and links in ascending order of their ids.
std::string serialize_links(const LinksTable& table);

// The table in the file (empty when there is none; a corrupt file is moved aside), or "failed".
std::expected<LinksTable, std::string> load_store(const std::filesystem::path& file);
Result save_store(const std::filesystem::path& file, const LinksTable& table);

class LinkedFiles {
 public:
  struct Options {
    // The folder the file lives in (created when missing); none: every operation "failed".
    std::function<std::optional<std::filesystem::path>()> folder;
    const base::async::Clock* clock = nullptr;  // null: the real clock
  };
  LinkedFiles();  // no folder: every operation is "failed"
  explicit LinkedFiles(Options options);

  std::expected<std::filesystem::path, std::string> links_path() const;
  std::expected<std::string, std::string> lookup_path(const std::string& account, const std::string& link_id,
                                                      const std::string& frame_id);
  Result bind_frame(const std::string& account, const std::string& link_id, const std::string& frame_id);
  Result upsert_link(const std::string& account, const std::string& link_id, std::optional<std::string> frame_id,
                     std::string path, std::optional<dropped_files::OpenFile> handle);
  std::optional<dropped_files::OpenFile> take_pending_handle(const std::string& link_id);

 private:
  Result ensure_loaded(const std::filesystem::path& file);  // with links_mutex_ held
  void purge_pending();                                     // with pending_mutex_ held

  Options options_;
  const base::async::Clock* clock_;
  std::mutex links_mutex_;
  bool loaded_ = false;
  LinksTable links_;
  std::mutex pending_mutex_;
  std::unordered_map<std::string, std::pair<dropped_files::OpenFile, std::chrono::steady_clock::time_point>> pending_;
};

}  // namespace app_lib::linked_files
