#pragma once
// The hand-off queue's records and its file form: the links waiting to be opened in the desktop
// coding apps and the keys already handed over.
//
// File: one compact JSON object {"pending":[entry...],"done":[key...]}; an entry is
// {"target","key","link","enqueued_at","state","ready"} in that order, every member required
// when reading. Pure: no I/O, safe from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::companion_core::coding_app_handoff_queue {

// The target apps, in their fixed order (Claude, OpenCode, Codex).
enum class CodingApp : std::uint8_t { Claude, OpenCode, Codex };
inline constexpr CodingApp kCodingApps[] = {CodingApp::Claude, CodingApp::OpenCode, CodingApp::Codex};

enum class HandoffEntryState : std::uint8_t { Pending, InFlight };

// When an entry may be delivered: while `file` exists and is not empty, or once `after_ms`
// milliseconds have passed since it was queued.
struct HandoffReady {
  enum class Kind : std::uint8_t { File, AfterMs };
  Kind kind = Kind::AfterMs;
  std::filesystem::path file;
  std::uint64_t after_ms = 0;

  static HandoffReady on_file(std::filesystem::path path) { return {Kind::File, std::move(path), 0}; }
  static HandoffReady after(std::uint64_t ms) { return {Kind::AfterMs, {}, ms}; }
  bool operator==(const HandoffReady&) const = default;
};

struct HandoffEntry {
  CodingApp target = CodingApp::Claude;
  std::string key;
  std::string link;
  std::uint64_t enqueued_at = 0;  // ms since the Unix epoch
  HandoffEntryState state = HandoffEntryState::Pending;
  HandoffReady ready;
  bool operator==(const HandoffEntry&) const = default;
};

struct HandoffQueue {
  std::vector<HandoffEntry> pending;  // arrival order
  std::vector<std::string> done;      // delivered keys, oldest first
  bool operator==(const HandoffQueue&) const = default;
};

// Reads the queue file's text. A refused entry refuses the whole text; the error text ends with
// the position (" at line L column C").
std::expected<HandoffQueue, std::string> read_queue(std::string_view text);

// Reads the value of the member `pending` alone (an array of entries).
std::expected<std::vector<HandoffEntry>, std::string> read_pending_entries(std::string_view text);

// The queue file's text. Fails with "path contains invalid UTF-8 characters" when a ready file's
// path is not valid UTF-8.
std::expected<std::string, std::string> write_queue(const HandoffQueue& queue);

// The names of the apps in the queue file ("claude", "open_code", "codex") and in log lines
// ("Claude", "OpenCode", "Codex").
std::string_view file_name(CodingApp app);
std::string_view display_name(CodingApp app);

}  // namespace app_lib::companion_core::coding_app_handoff_queue
