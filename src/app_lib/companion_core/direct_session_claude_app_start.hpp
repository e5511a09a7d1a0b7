#pragma once
// The Claude desktop app's in-app starts after the drive: what a search for the started session
// needs (PendingAppStart), the wait for that session among Claude Code's transcripts, and the
// settling that tells the service whether the start produced a session ("app_started") or
// never did ("app_start_expired").
//
//   auto start = pending_start_from_request(data, config_dir);       // from the service's frame
//   if (start && direct_session_claude_app_brief::pending_briefs(*start)) {
//     auto found = co_await resume_pending_start(*start, clock);      // every 2 s, up to 30 min
//     co_await settle_app_start(sender, *start, found);
//     direct_session_claude_app_brief::release_pending(start->session_ref);
//   }
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::direct_session_claude_app_start {

using Value = nlohmann::json;
using ws_client::sender::WsSender;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_claude_app_start";

// How long a wait for the started session lasts after the start, and the pause between searches.
inline constexpr std::chrono::seconds kStartLimit{1800};
inline constexpr std::chrono::seconds kSearchPause{2};

// One way to recognise the started session's first prompt.
struct StartNeedle {
  enum class Kind { Text, Sha256 };
  Kind kind = Kind::Text;
  std::string text;  // Text: the prompt as typed; Sha256: the digest as the service sent it

  static StartNeedle of_text(std::string t) { return {Kind::Text, std::move(t)}; }
  static StartNeedle of_sha256(std::string d) { return {Kind::Sha256, std::move(d)}; }
  bool operator==(const StartNeedle&) const = default;
};

// One in-app start that waits for its session.
struct PendingAppStart {
  std::string session_ref;                         // as the request wrote it; the claim's key
  std::filesystem::path config_dir;                // the Claude config folder searched
  std::string cwd;                                 // the checkout folder as given
  std::vector<StartNeedle> needles;                // tried in this order
  std::optional<std::filesystem::path> brief_path;  // the start's task brief, when there is one
  std::chrono::system_clock::time_point since;     // wall-clock time of the start
};

// The session that an in-app start produced.
struct FoundAppSession {
  std::string session_id;            // the transcript's name without ".jsonl"
  std::filesystem::path transcript;  // the transcript file
  std::string cwd;                   // the session's checkout folder
  bool operator==(const FoundAppSession&) const = default;
};

// `session_ref` of a request when it is a JSON string that parses as a UUID (32 digits,
// hyphenated, braced or "urn:uuid:"), returned as written.
std::optional<std::string> session_ref(const Value& data);

// The name of Claude Code's project folder for `folder`: ASCII letters and digits kept, every
// other character "-" ("--" above U+FFFF). None when longer than 200 bytes.
std::optional<std::string> project_folder_name(std::string_view folder);

// The record of a `direct_session.find_app_start` request: needs a UUID `session_ref`, a plain
// absolute `cwd`, a 64-byte `prompt_sha256` and a positive finite number `since` (seconds since
// the Unix epoch). Its needles are the digest, then the brief prompt; its brief path only when
// that file exists.
std::optional<PendingAppStart> pending_start_from_request(const Value& data, const std::filesystem::path& config_dir);

// Searches Claude's transcripts for the start's session, leaving out sessions already attached
// as direct sessions. Blocking: runs on the blocking pool.
std::optional<FoundAppSession> find_app_session(const PendingAppStart& start);

// Runs find_app_session at once and then every 2 seconds until it finds the session or a search
// fails after `since` plus 1800 seconds (wall clock).
boost::asio::awaitable<std::optional<FoundAppSession>> resume_pending_start(
    PendingAppStart start, base::async::Clock& clock = base::async::real_clock());

// The follow-up of a start after its search. Without a session: logs, deletes the brief and sends
// "app_start_expired". With one: logs, records it as a known app start, sends "app_started" and
// hands the session over for observation.
boost::asio::awaitable<void> settle_app_start(WsSender sender, PendingAppStart start,
                                              std::optional<FoundAppSession> found);

// Sends "app_started" for the session of `session_ref` (thread id: the session id; `cwd`,
// `session_ref`).
boost::asio::awaitable<void> report_app_started(WsSender sender, std::string session_ref, FoundAppSession found);

// Hands a found session to the Claude direct sessions to be attached and observed, with its brief.
// A session that cannot be attached here is logged as not observed.
boost::asio::awaitable<void> adopt_found_session(WsSender sender, FoundAppSession found,
                                                 std::optional<std::filesystem::path> brief_path);

// A copy of the session that an earlier settling found for `session_ref` (exact text), or none.
std::optional<FoundAppSession> known_app_start(std::string_view session_ref);

// The adoption itself: attaches the session, ties its brief to the record, replays its history
// and makes sure the watcher loop runs; false when it cannot be attached here.
boost::asio::awaitable<bool> observe_found_session(WsSender sender, FoundAppSession found,
                                                   std::optional<std::filesystem::path> brief_path);

// Test seams in front of the Claude direct-session registry; an empty function (the default)
// takes the registry itself.
// - The thread ids of the attached Claude direct sessions, which a search never takes.
using AttachedThreadIds = std::function<std::set<std::string>()>;
void set_attached_thread_ids(AttachedThreadIds source);
// - The adoption of a found session (observe_found_session).
using SessionAdopter = std::function<boost::asio::awaitable<bool>(
    WsSender sender, FoundAppSession found, std::optional<std::filesystem::path> brief_path)>;
void set_session_adopter(SessionAdopter adopter);

}  // namespace app_lib::companion_core::direct_session_claude_app_start
