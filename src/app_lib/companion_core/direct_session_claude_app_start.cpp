#include "app_lib/companion_core/direct_session_claude_app_start.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include <boost/asio/this_coro.hpp>

#include "app_lib/companion_core/direct_session_claude.hpp"
#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"
#include "app_lib/companion_core/direct_session_pump.hpp"
#include "app_lib/companion_core/direct_session_claude_app_find.hpp"
#include "app_lib/companion_core/direct_session_claude_transcript.hpp"
#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core::direct_session_claude_app_start {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

constexpr std::size_t kMaxProjectNameBytes = 200;
constexpr std::size_t kDigestLength = 64;

// Sessions found for in-app starts, by session ref; kept for the life of the process.
struct KnownStarts {
  std::mutex mutex;
  std::map<std::string, FoundAppSession, std::less<>> sessions;
};

KnownStarts& known_starts() {
  static KnownStarts* k = new KnownStarts;  // never destroyed: tasks may still run at exit
  return *k;
}

struct Seams {
  std::mutex mutex;
  AttachedThreadIds attached;
  SessionAdopter adopter;
};

Seams& seams() {
  static Seams* s = new Seams;
  return *s;
}

const std::string* text_member(const Value& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// `since` seconds after the epoch, when positive, finite and far enough from the end of the
// clock's range that the wait's deadline can still be formed.
std::optional<SystemTime> start_time(const Value& since) {
  if (!since.is_number()) return std::nullopt;
  const double seconds = since.get<double>();
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  using Seconds = std::chrono::duration<double>;
  const double latest = std::chrono::duration_cast<Seconds>(SystemTime::duration::max()).count() -
                        static_cast<double>(kStartLimit.count()) - 1.0;
  if (seconds >= latest) return std::nullopt;
  // Whole seconds and the fraction apart, so the fraction keeps its precision.
  const double whole = std::floor(seconds);
  const auto fraction = std::chrono::duration_cast<SystemTime::duration>(Seconds(seconds - whole));
  return SystemTime{std::chrono::seconds(static_cast<std::int64_t>(whole)) + fraction};
}

// Sends one "direct_session.event" frame with the provider "claude". A failed write is dropped:
// events are not retried.
asio::awaitable<void> send_claude_event(const WsSender& sender, std::string thread_id, std::string_view event,
                                        Value payload) {
  Value data = {{"provider", "claude"}, {"thread_id", std::move(thread_id)}, {"event", event}};
  if (payload.is_object()) {
    for (auto& [key, value] : payload.items()) data[key] = std::move(value);
  }
  Value frame = {{"type", "direct_session.event"}, {"data", std::move(data)}};
  auto send = ws_client::sender::send_frame(sender, std::move(frame));
  auto sent = co_await std::move(send);
  (void)sent;
}

}  // namespace

std::optional<std::string> session_ref(const Value& data) {
  const std::string* ref = text_member(data, "session_ref");
  if (!ref || !base::text::is_uuid(*ref)) return std::nullopt;
  return *ref;
}

std::optional<std::string> project_folder_name(std::string_view folder) {
  std::string name;
  std::size_t pos = 0;
  while (pos < folder.size()) {
    const char32_t cp = base::text::next_code_point(folder, pos);
    const bool ascii_alnum = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
    if (ascii_alnum) {
      name += static_cast<char>(cp);
    } else {
      name += cp > 0xFFFF ? "--" : "-";
    }
    if (name.size() > kMaxProjectNameBytes) return std::nullopt;
  }
  return name;
}

std::optional<PendingAppStart> pending_start_from_request(const Value& data, const fs::path& config_dir) {
  auto ref = session_ref(data);
  if (!ref) return std::nullopt;
  const std::string* cwd = text_member(data, "cwd");
  if (!cwd || !message_router::is_plain_absolute_path(*cwd)) return std::nullopt;
  const std::string* digest = text_member(data, "prompt_sha256");
  if (!digest || digest->size() != kDigestLength) return std::nullopt;
  auto since_it = data.find("since");
  if (since_it == data.end()) return std::nullopt;
  auto since = start_time(*since_it);
  if (!since) return std::nullopt;

  PendingAppStart start;
  start.session_ref = *ref;
  start.config_dir = config_dir;
  start.cwd = *cwd;
  auto brief = direct_session_claude_app_brief::brief_path(*cwd, *ref);
  std::error_code ec;
  if (fs::is_regular_file(brief, ec)) start.brief_path = std::move(brief);
  start.needles = {StartNeedle::of_sha256(*digest),
                   StartNeedle::of_text(direct_session_claude_app_brief::brief_prompt(*ref))};
  start.since = *since;
  return start;
}

std::optional<FoundAppSession> find_app_session(const PendingAppStart& start) {
  std::set<std::string> attached;
  {
    AttachedThreadIds source;
    {
      auto& s = seams();
      std::lock_guard lock(s.mutex);
      source = s.attached;
    }
    attached = source ? source() : direct_session_claude::attached_thread_ids();
  }
  const auto folder = direct_session_claude_transcript::canonical_folder(start.cwd);
  return direct_session_claude_app_find::scan_transcripts(start.config_dir, folder, start.needles, start.since,
                                                          attached);
}

asio::awaitable<std::optional<FoundAppSession>> resume_pending_start(PendingAppStart start, base::async::Clock& clock) {
  const auto deadline = start.since + kStartLimit;
  for (;;) {
    std::optional<FoundAppSession> found;
    try {
      auto search = base::async::run_blocking([copy = start] { return find_app_session(copy); });
      found = co_await std::move(search);
    } catch (const std::exception& e) {
      base::log::debug(kTarget, "[claude-app-start] the search for the session failed: {}", e.what());
    }
    if (found) co_return found;
    if (clock.system_now() >= deadline) co_return std::nullopt;
    auto pause = clock.sleep_for(kSearchPause);
    co_await std::move(pause);
  }
}

asio::awaitable<void> settle_app_start(WsSender sender, PendingAppStart start, std::optional<FoundAppSession> found) {
  if (!found) {
    base::log::info(kTarget, "[claude-app-start] {} never started in Claude", start.session_ref);
    if (start.brief_path) {
      try {
        auto remove = base::async::run_blocking([path = *start.brief_path] {
          std::error_code ec;
          fs::remove(path, ec);
        });
        co_await std::move(remove);
      } catch (const std::exception&) {
        // Deleting the brief is best effort.
      }
    }
    auto send = send_claude_event(sender, "", "app_start_expired", Value{{"session_ref", start.session_ref}});
    co_await std::move(send);
    co_return;
  }
  base::log::info(kTarget, "[claude-app-start] {} started in Claude after the reply", start.session_ref);
  {
    auto& k = known_starts();
    std::lock_guard lock(k.mutex);
    k.sessions.insert_or_assign(start.session_ref, *found);
  }
  auto report = report_app_started(sender, start.session_ref, *found);
  co_await std::move(report);
  auto adopt = adopt_found_session(sender, std::move(*found), start.brief_path);
  co_await std::move(adopt);
}

asio::awaitable<void> report_app_started(WsSender sender, std::string session_ref, FoundAppSession found) {
  auto send = send_claude_event(sender, found.session_id, "app_started",
                                Value{{"cwd", found.cwd}, {"session_ref", std::move(session_ref)}});
  co_await std::move(send);
}

asio::awaitable<bool> observe_found_session(WsSender sender, FoundAppSession found,
                                            std::optional<fs::path> brief_path) {
  auto attaching = direct_session_claude_attach::attach(found.session_id, found.cwd);
  if (!co_await std::move(attaching)) co_return false;
  {
    auto& registry = direct_session_claude::claude_sessions();
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.records.find(found.session_id); it != registry.records.end())
      it->second.brief_path = std::move(brief_path);
  }
  const direct_session_transport::DirectSessionContext ctx{sender, nullptr};
  auto finishing = direct_session_claude_attach::finish_attach(ctx, found.session_id);
  co_await std::move(finishing);
  direct_session_pump::ensure_watchers(co_await asio::this_coro::executor, ctx);
  co_return true;
}

asio::awaitable<void> adopt_found_session(WsSender sender, FoundAppSession found, std::optional<fs::path> brief_path) {
  SessionAdopter adopter;
  {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    adopter = s.adopter;
  }
  bool observed = false;
  try {
    if (adopter) {
      auto adopt = adopter(std::move(sender), std::move(found), std::move(brief_path));
      observed = co_await std::move(adopt);
    } else {
      auto adopt = observe_found_session(std::move(sender), std::move(found), std::move(brief_path));
      observed = co_await std::move(adopt);
    }
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "[claude-app-start] adopting the found session failed: {}", e.what());
  }
  if (!observed) base::log::warn(kTarget, "[claude-app-start] the found session cannot be observed here");
}

std::optional<FoundAppSession> known_app_start(std::string_view session_ref) {
  auto& k = known_starts();
  std::lock_guard lock(k.mutex);
  auto it = k.sessions.find(session_ref);
  if (it == k.sessions.end()) return std::nullopt;
  return it->second;
}

void set_attached_thread_ids(AttachedThreadIds source) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  s.attached = std::move(source);
}

void set_session_adopter(SessionAdopter adopter) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  s.adopter = std::move(adopter);
}

}  // namespace app_lib::companion_core::direct_session_claude_app_start
