// Attaching Claude threads and following their transcripts: the baseline at attach, the history
// replay, the re-baseline, the release to the app, and the watcher loop's Claude pass.
#include <unistd.h>

#include <fstream>

#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/direct_session_claude.hpp"
#include "app_lib/companion_core/direct_session_progress.hpp"
#include "app_lib/companion_core/direct_session_pump.hpp"
#include "app_lib/companion_core/message_router/claude_config.hpp"
#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace dst = direct_session_transport;
namespace transcript = direct_session_claude_transcript;
using direct_session_claude::claude_sessions;
using direct_session_claude::Value;

namespace {

inline constexpr std::uint64_t kTranscriptHistoryWindow = 1'048'576;

std::optional<std::uint64_t> transcript_size(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// The history before the baseline: whole lines of the last 1 MiB, parsed.
std::vector<Value> transcript_history(const std::optional<fs::path>& path, std::uint64_t offset) {
  std::vector<Value> out;
  if (!path) return out;
  const std::uint64_t start = offset > kTranscriptHistoryWindow ? offset - kTranscriptHistoryWindow : 0;
  auto bytes = direct_session_claude_observe::read_transcript_range(*path, start, offset - start);
  if (!bytes) return out;
  const std::string text = base::text::decode_utf8_lossy(*bytes);
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (!(first && start != 0)) {
      auto value = base::json::parse_outside_or_discarded(line);
      if (!value.is_discarded()) out.push_back(std::move(value));
    }
    first = false;
    pos = end + 1;
  }
  return out;
}

asio::awaitable<void> send_claude_event(const dst::DirectSessionContext& ctx, const std::string& thread_id, std::string kind,
                           Value payload) {
  auto sending = dst::send_event(ctx, "claude", thread_id, std::move(kind), std::move(payload));
  co_await std::move(sending);
}

}  // namespace

// --- attach

namespace direct_session_claude_attach {

asio::awaitable<bool> attach(std::string thread_id, std::string cwd) {
  if (!message_router::is_plain_absolute_path(cwd)) co_return false;
  // The id names the transcript file and goes on Claude's command line: UUID form only.
  if (!direct_session_claude::is_thread_id(thread_id)) co_return false;
  auto& registry = claude_sessions();
  {
    std::lock_guard lock(registry.mutex);
    if (registry.records.contains(thread_id)) co_return true;
  }
  const auto config = message_router::claude_config_dir();
  if (!config) {
    base::log::warn("app_lib::companion_core::direct_session_claude_attach",
                    "direct_session: cannot find the Claude config folder");
    co_return false;
  }
  auto locating = base::async::run_blocking([config = *config, cwd, thread_id] {
    auto path = transcript::transcript_path(config, transcript::canonical_folder(cwd), thread_id);
    std::uint64_t size = path ? transcript_size(*path).value_or(0) : 0;
    return std::pair{path, size};
  });
  auto [path, baseline] = co_await std::move(locating);
  {
    std::lock_guard lock(registry.mutex);
    if (!registry.records.contains(thread_id))
      registry.records.emplace(thread_id, direct_session_claude::new_session_record(cwd, path, baseline));
  }
  co_return true;
}

asio::awaitable<void> finish_attach(dst::DirectSessionContext ctx, std::string thread_id) {
  std::optional<fs::path> path;
  std::uint64_t offset = 0;
  auto& registry = claude_sessions();
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end()) co_return;
    path = it->second.transcript_path;
    offset = it->second.offset;
  }
  auto reading = base::async::run_blocking([path, offset] { return transcript_history(path, offset); });
  const auto entries = co_await std::move(reading);
  auto [state, last] = transcript::replay_history(entries, ctx.time().now());
  const bool open = state.in_turn;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it != registry.records.end()) it->second.map_state = std::move(state);
  }
  if (open) co_return;
  auto sending = send_claude_event(ctx, thread_id, "turn_end", Value{{"full_text", last.value_or("")}});
  co_await std::move(sending);
}

asio::awaitable<void> watch(Value data, dst::DirectSessionContext ctx) {
  auto text = [&](std::string_view key) {
    auto it = data.is_object() ? data.find(key) : data.end();
    return data.is_object() && it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string cwd = text("cwd");
  const std::string thread_id = text("thread_id");
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    if (registry.records.contains(thread_id)) co_return;
  }
  auto attaching = attach(thread_id, cwd);
  if (!co_await std::move(attaching)) co_return;
  const auto in_app = data.is_object() ? data.find("running_in_app") : data.end();
  if (data.is_object() && in_app != data.end() && in_app->is_boolean() && in_app->get<bool>()) {
    auto finishing = finish_attach(ctx, thread_id);
    co_await std::move(finishing);
  }
  direct_session_pump::ensure_watchers(co_await asio::this_coro::executor, ctx);
}

}  // namespace direct_session_claude_attach

// --- observation

namespace direct_session_claude_observe {

std::optional<std::string> read_transcript_range(const fs::path& path, std::uint64_t start, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return std::nullopt;
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::size_t whole_lines(std::string_view bytes) {
  auto last = bytes.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

asio::awaitable<void> observe(std::string thread_id) {
  auto& registry = claude_sessions();
  std::optional<fs::path> path;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end()) co_return;
    path = it->second.transcript_path;
  }
  std::optional<std::uint64_t> size;
  if (path) {
    auto sizing = base::async::run_blocking([p = *path] { return transcript_size(p); });
    size = co_await std::move(sizing);
  }
  std::lock_guard lock(registry.mutex);
  auto it = registry.records.find(thread_id);
  if (it == registry.records.end()) co_return;
  if (size) {
    it->second.offset = *size;
    it->second.transcript_seen = true;
  }
  it->second.map_state = {};
  it->second.control_requests.clear();
}

asio::awaitable<void> report_app_waiting(dst::DirectSessionContext ctx, std::string thread_id,
                                         std::vector<OverdueTool> overdue) {
  for (auto& item : overdue) {
    auto sending = send_claude_event(ctx, thread_id, "app_waiting",
                        Value{{"still_open", item.still_open}, {"tool", item.tool}, {"tool_use_id", item.tool_use_id}});
    co_await std::move(sending);
  }
}

asio::awaitable<void> report_app_hold(dst::DirectSessionContext ctx, std::string thread_id) {
  std::optional<direct_session_claude::ClaudeSessionRecord> removed;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end()) co_return;
    removed = std::move(it->second);
    registry.records.erase(it);
  }
  if (removed->child) {
    auto ending = dst::end_process(std::move(removed->child));
    co_await std::move(ending);
  }
  if (removed->brief_path) {
    std::error_code ec;
    fs::remove(*removed->brief_path, ec);
  }
  if (removed->held) {
    auto sending = send_claude_event(ctx, thread_id, "app_hold", Value{{"held", true}});
    co_await std::move(sending);
  }
}

namespace {

// Sends a batch in order; of the progress events only a last one goes out.
asio::awaitable<void> send_batch(const dst::DirectSessionContext& ctx, const std::string& thread_id,
                                 const std::vector<transcript::TranscriptEvent>& events) {
  using Kind = transcript::TranscriptEvent::Kind;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    if (event.kind == Kind::TurnStarted) {
      auto sending = send_claude_event(ctx, thread_id, "message_delta", Value{{"text", ""}});
      co_await std::move(sending);
    } else if (event.kind == Kind::TurnEnded) {
      auto sending = send_claude_event(ctx, thread_id, "turn_end", Value{{"full_text", event.text}});
      co_await std::move(sending);
    } else if (event.kind == Kind::Progress && event.label && i + 1 == events.size()) {
      auto sending = send_claude_event(ctx, thread_id, "progress", direct_session_pump::progress_event(*event.label));
      co_await std::move(sending);
    }
  }
}

asio::awaitable<void> close_session(const dst::DirectSessionContext& ctx, const std::string& thread_id) {
  auto sending = send_claude_event(ctx, thread_id, "closed", Value::object());
  co_await std::move(sending);
  auto releasing = report_app_hold(ctx, thread_id);
  co_await std::move(releasing);
}

// One transcript read on (the watcher loop's observation step).
asio::awaitable<void> observe_transcript(const dst::DirectSessionContext& ctx, const std::string& thread_id) {
  auto& registry = claude_sessions();
  fs::path path;
  std::uint64_t offset = 0;
  bool seen = false;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end() || it->second.child || !it->second.transcript_path) co_return;
    path = *it->second.transcript_path;
    offset = it->second.offset;
    seen = it->second.transcript_seen;
  }
  auto sizing = base::async::run_blocking([path] { return transcript_size(path); });
  const auto size = co_await std::move(sizing);
  if (!size || *size < offset) {
    if (size || seen) {
      auto closing = close_session(ctx, thread_id);
      co_await std::move(closing);
    }
    co_return;
  }
  std::vector<transcript::TranscriptEvent> events;
  std::vector<OverdueTool> overdue;
  const auto now = ctx.time().now();
  if (*size == offset) {
    std::optional<std::string> settled;
    {
      std::lock_guard lock(registry.mutex);
      auto it = registry.records.find(thread_id);
      if (it == registry.records.end()) co_return;
      auto& record = it->second;
      record.transcript_seen = true;
      if (!record.child) overdue = direct_session_pump::overdue_tools(record.map_state, now);
      // A turn whose end came without text settles once the transcript is quiet.
      if (record.map_state.in_turn && record.map_state.end_seen_without_text)
        settled = transcript::end_turn(record.map_state, "").text;
    }
    if (settled) {
      auto sending = send_claude_event(ctx, thread_id, "turn_end", Value{{"full_text", *settled}});
      co_await std::move(sending);
    }
  } else {
    auto reading =
        base::async::run_blocking([path, offset] { return read_transcript_range(path, offset, kTranscriptPassCap); });
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return;
    // Whole lines only; a line longer than a whole pass is passed over (its pieces do not parse).
    auto consumed = whole_lines(*bytes);
    if (consumed == 0 && bytes->size() < kTranscriptPassCap) co_return;
    if (consumed == 0) consumed = bytes->size();
    bytes->resize(consumed);
    {
      std::lock_guard lock(registry.mutex);
      auto it = registry.records.find(thread_id);
      if (it == registry.records.end()) co_return;
      auto& record = it->second;
      if (record.child || record.offset != offset) co_return;
      record.offset += consumed;
      record.transcript_seen = true;
      events = read_transcript_lines(record.map_state, base::text::decode_utf8_lossy(*bytes), now);
      overdue = direct_session_pump::overdue_tools(record.map_state, now);
    }
    auto sending = send_batch(ctx, thread_id, events);
    co_await std::move(sending);
  }
  auto reporting = report_app_waiting(ctx, thread_id, std::move(overdue));
  co_await std::move(reporting);
}

// Starts a holder check of a held thread when one is due.
void recheck_holder(const dst::DirectSessionContext& ctx, const std::string& thread_id,
                    const asio::any_io_executor& ex) {
  std::optional<std::optional<fs::path>> due;
  {
    auto& registry = claude_sessions();
    std::lock_guard lock(registry.mutex);
    auto it = registry.records.find(thread_id);
    if (it == registry.records.end()) return;
    if (direct_session_claude_control::take_due_holder_check(it->second, ctx.time().now()))
      due = it->second.transcript_path;
  }
  if (due)
    base::async::spawn(ex, direct_session_claude_control::check_app_hold(ctx, thread_id, std::move(*due)),
                       direct_session_claude_control::kTarget);
}

}  // namespace

asio::awaitable<void> watch_pass(dst::DirectSessionContext ctx) {
  const auto ids = direct_session_claude::attached_thread_ids();
  auto ex = co_await asio::this_coro::executor;
  for (const auto& id : ids) {
    auto observing = observe_transcript(ctx, id);
    co_await std::move(observing);
    recheck_holder(ctx, id, ex);
  }
}

}  // namespace direct_session_claude_observe

namespace direct_session_pump {

std::vector<direct_session_claude_observe::OverdueTool> overdue_tools(transcript::TranscriptMapState& state,
                                                                      transcript::Instant now) {
  std::vector<direct_session_claude_observe::OverdueTool> out;
  if (!state.in_turn) return out;
  for (auto& tool : state.pending) {
    const auto age = now > tool.started ? std::chrono::duration_cast<std::chrono::seconds>(now - tool.started)
                                        : std::chrono::seconds(0);
    if (age >= std::chrono::seconds(30) && !tool.reported_still_open) {
      tool.reported_waiting = tool.reported_still_open = true;
      out.push_back({tool.id, tool.name, true});
    } else if (age >= std::chrono::seconds(10) && !tool.reported_waiting) {
      tool.reported_waiting = true;
      out.push_back({tool.id, tool.name, false});
    }
  }
  return out;
}

}  // namespace direct_session_pump

}  // namespace app_lib::companion_core
