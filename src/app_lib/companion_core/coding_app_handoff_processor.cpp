#include "app_lib/companion_core/coding_app_handoff_processor.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/async/stop.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::coding_app_handoff_processor {
namespace fs = std::filesystem;
using base::async::Clock;
using Kind = HandoffDecision::Kind;

namespace {

constexpr std::uint64_t kMaxAgeMs = 1'209'600'000;     // 14 days
constexpr std::uint64_t kFileGraceMs = 120'000;        // 2 minutes
constexpr std::uint64_t kFreshMs = 15'000;             // an entry this young may flash
constexpr std::uint64_t kAppWarmUpMs = 3'000;          // an app just started gets this long
constexpr std::uint64_t kRecentStartMs = 5'000;        // keeps passes quick after a start
constexpr std::uint32_t kIdleEnoughMs = 1'500;
constexpr std::size_t kMaxQueueFileBytes = 16 * 1024 * 1024;

std::uint64_t age_of(std::uint64_t now, std::uint64_t enqueued_at) {
  return enqueued_at > now ? 0 : now - enqueued_at;
}

bool file_has_content(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size != 0;
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void save_logged(const HandoffState& state) {
  if (auto saved = save_queue(state.queue, state.queue_path); !saved) {
    base::log::warn(kTarget, "[handoff] could not save the queue: {}", saved.error());
  }
}

// Runs a platform call on the blocking pool; false when the job failed.
boost::asio::awaitable<bool> blocking_job(const HandoffState& state, std::function<void()> job) {
  bool ok = true;
  try {
    auto run = state.blocking(std::move(job));
    co_await std::move(run);
  } catch (const std::exception&) {
    ok = false;
  }
  co_return ok;
}

}  // namespace

// ---- WakeUp ----

struct WakeUp::Core {
  std::mutex mutex;
  bool stored = false;
  // Weak: the waiting task owns its event, so a task that is never woken is not kept alive by
  // the state it holds.
  std::weak_ptr<base::async::Event> waiter;
};

WakeUp::WakeUp() : core_(std::make_shared<Core>()) {}
WakeUp::~WakeUp() = default;

void WakeUp::signal() {
  std::shared_ptr<base::async::Event> waiter;
  {
    std::lock_guard lock(core_->mutex);
    waiter = core_->waiter.lock();
    core_->waiter.reset();
    if (!waiter) {
      core_->stored = true;
    }
  }
  if (waiter) waiter->set();
}

boost::asio::awaitable<void> WakeUp::wait() {
  auto core = core_;
  auto event = std::make_shared<base::async::Event>();
  bool stored = false;
  {
    std::lock_guard lock(core->mutex);
    stored = std::exchange(core->stored, false);
    if (!stored) core->waiter = event;
  }
  if (stored) co_return;
  // A cancelled wait leaves no waiter behind, so a later signal is stored, not lost.
  struct Forget {
    std::shared_ptr<Core> core;
    std::shared_ptr<base::async::Event> event;
    ~Forget() {
      std::lock_guard lock(core->mutex);
      if (core->waiter.lock() == event) core->waiter.reset();
    }
  } forget{core, event};
  auto waiting = event->wait();
  co_await std::move(waiting);
}

// ---- state ----

BlockingRunner runtime_blocking_pool() {
  return [](std::function<void()> job) -> boost::asio::awaitable<void> {
    auto run = base::async::default_runtime().run_blocking(std::move(job));
    co_await std::move(run);
  };
}

HandoffState::HandoffState(fs::path path, std::shared_ptr<CodingAppPlatform> p, Clock& c,
                           boost::asio::any_io_executor ex, BlockingRunner b)
    : queue_path(std::move(path)), platform(std::move(p)), clock(c), executor(std::move(ex)), blocking(std::move(b)) {}

std::uint64_t now_ms(const Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// ---- the store ----

HandoffQueue load_queue(const fs::path& path) {
  auto text = base::fs::read_file(path, kMaxQueueFileBytes);
  std::string problem;
  if (!text) {
    if (text.error().kind == base::fs::ReadFailure::Kind::NotFound) return {};
    problem = text.error().kind == base::fs::ReadFailure::Kind::TooLarge ? "file too large" : text.error().message;
  } else {
    auto queue = coding_app_handoff_queue::read_queue(*text);
    if (queue) {
      for (auto& entry : queue->pending) entry.state = HandoffEntryState::Pending;
      return std::move(*queue);
    }
    problem = queue.error();
  }
  // Keep what could not be read for a person to look at; the next save starts a new file.
  fs::path aside = path;
  aside += ".corrupt";
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    base::log::warn(kTarget, "[handoff] the queue file {} could not be read ({}) nor moved aside: {}", path.string(),
                    problem, ec.message());
  } else {
    base::log::warn(kTarget, "[handoff] the queue file could not be read ({}); moved it to {}", problem,
                    aside.string());
  }
  return {};
}

std::expected<void, std::string> save_queue(const HandoffQueue& queue, const fs::path& path) {
  auto text = coding_app_handoff_queue::write_queue(queue);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  fs::path temporary = path;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(base::fs::system_error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(base::fs::system_error_text(err));
  };
  if (!base::fs::write_all(fd, *text)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(base::fs::system_error_text(err));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(base::fs::system_error_text(err));
  }
  // The rename is durable once the folder is; best effort.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

void prune_queue(HandoffQueue& queue, std::uint64_t now) {
  std::erase_if(queue.pending, [&](const HandoffEntry& entry) {
    const std::uint64_t age = age_of(now, entry.enqueued_at);
    if (age >= kMaxAgeMs) return true;
    if (entry.state == HandoffEntryState::Pending && age >= kFileGraceMs &&
        entry.ready.kind == HandoffReady::Kind::File) {
      return !file_has_content(entry.ready.file);
    }
    return false;
  });
}

void add_entry(HandoffState& state, CodingApp app, std::string key, std::string link, HandoffReady ready,
               std::uint64_t now) {
  std::lock_guard lock(state.queue_mutex);
  HandoffQueue& queue = state.queue;
  prune_queue(queue, now);
  const bool known = std::any_of(queue.pending.begin(), queue.pending.end(),
                                 [&](const HandoffEntry& e) { return e.key == key; }) ||
                     contains(queue.done, key);
  if (known) return;
  if (queue.pending.size() >= kMaxPending) {
    auto oldest = std::find_if(queue.pending.begin(), queue.pending.end(),
                               [](const HandoffEntry& e) { return e.state == HandoffEntryState::Pending; });
    if (oldest == queue.pending.end()) return;
    queue.pending.erase(oldest);
  }
  queue.pending.push_back(
      HandoffEntry{app, std::move(key), std::move(link), now, HandoffEntryState::Pending, std::move(ready)});
  save_logged(state);
}

void prune_and_save(HandoffState& state, std::uint64_t now) {
  std::lock_guard lock(state.queue_mutex);
  const std::size_t before = state.queue.pending.size();
  prune_queue(state.queue, now);
  if (state.queue.pending.size() != before) save_logged(state);
}

std::vector<HandoffEntry> pending_for(HandoffState& state, CodingApp app) {
  std::lock_guard lock(state.queue_mutex);
  std::vector<HandoffEntry> out;
  for (const auto& entry : state.queue.pending) {
    if (entry.state == HandoffEntryState::Pending && entry.target == app) out.push_back(entry);
  }
  return out;
}

std::vector<HandoffEntry> take_entries(HandoffState& state, const std::vector<std::string>& keys) {
  std::lock_guard lock(state.queue_mutex);
  std::vector<HandoffEntry> out;
  for (auto& entry : state.queue.pending) {
    if (entry.state == HandoffEntryState::Pending && contains(keys, entry.key)) {
      entry.state = HandoffEntryState::InFlight;
      out.push_back(entry);
    }
  }
  if (!out.empty()) save_logged(state);
  return out;
}

void mark_done(HandoffState& state, const std::vector<std::string>& keys) {
  std::lock_guard lock(state.queue_mutex);
  HandoffQueue& queue = state.queue;
  std::erase_if(queue.pending, [&](const HandoffEntry& e) { return contains(keys, e.key); });
  for (const auto& key : keys) {
    if (!contains(queue.done, key)) queue.done.push_back(key);
  }
  if (queue.done.size() > kMaxDone) queue.done.erase(queue.done.begin(), queue.done.end() - kMaxDone);
  save_logged(state);
}

// ---- the processor ----

bool is_ready(const HandoffEntry& entry, std::uint64_t at) {
  if (entry.ready.kind == HandoffReady::Kind::File) return file_has_content(entry.ready.file);
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t due =
      entry.enqueued_at > limit - entry.ready.after_ms ? limit : entry.enqueued_at + entry.ready.after_ms;
  return at >= due;
}

HandoffDecision decide(std::optional<std::uint64_t> started_at, const AppProbe& probe, std::uint64_t pass_time,
                       const std::vector<HandoffRecord>& records) {
  if (!probe.running) return {};
  std::vector<std::string> ready;
  for (const auto& r : records) {
    if (r.ready_now) ready.push_back(r.key);
  }
  if (started_at) {
    bool any_early = false;
    std::vector<std::string> early_ready;
    for (const auto& r : records) {
      if (r.enqueued_at < *started_at) {
        any_early = true;
        if (r.ready_now) early_ready.push_back(r.key);
      }
    }
    if (any_early && pass_time < *started_at + kAppWarmUpMs) return {};
    if (!early_ready.empty()) {
      if (probe.frontmost || probe.idle_ms >= kIdleEnoughMs) return {Kind::Open, std::move(early_ready)};
      return {};
    }
  }
  if (ready.empty()) return {};
  if (probe.frontmost) return {Kind::Open, std::move(ready)};
  const bool fresh = std::any_of(records.begin(), records.end(), [&](const HandoffRecord& r) {
    return r.ready_now && age_of(pass_time, r.enqueued_at) < kFreshMs + 1;
  });
  if (fresh) {
    if (probe.idle_ms < kIdleEnoughMs) return {};
    return {Kind::Flash, std::move(ready)};
  }
  return {};
}

boost::asio::awaitable<bool> deliver(std::shared_ptr<HandoffState> state, std::vector<std::string> keys) {
  const std::vector<HandoffEntry> taken = take_entries(*state, keys);
  if (taken.empty()) co_return false;
  std::vector<std::string> taken_keys;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const HandoffEntry& entry = taken[i];
    taken_keys.push_back(entry.key);
    if (i > 0) {
      auto pause = state->clock.sleep_for(state->open_spacing);
      co_await std::move(pause);
    }
    std::expected<void, std::string> opened = std::unexpected(std::string("the opening job failed"));
    auto job = blocking_job(*state, [&] { opened = state->platform->open_link(entry.link); });
    co_await std::move(job);
    if (opened) {
      base::log::info(kTarget, "[handoff] added {}", entry.key);
    } else {
      base::log::warn(kTarget, "[handoff] could not open {}: {}", entry.key, opened.error());
    }
  }
  mark_done(*state, taken_keys);
  co_return true;
}

boost::asio::awaitable<void> flash(std::shared_ptr<HandoffState> state, CodingApp app, std::vector<std::string> keys,
                                   std::uint64_t pass_time) {
  auto pause = state->clock.sleep_for(state->flash_pause);
  co_await std::move(pause);
  const auto pause_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(state->flash_pause).count());
  for (const auto& entry : pending_for(*state, app)) {
    if (!contains(keys, entry.key) && is_ready(entry, pass_time + pause_ms)) keys.push_back(entry.key);
  }
  std::uint32_t idle = 0;
  coding_app_handoff::ForegroundSnapshot snapshot;
  auto look = blocking_job(*state, [&] {
    idle = state->platform->idle_ms();
    snapshot = state->platform->foreground_snapshot(app);
  });
  const bool looked = co_await std::move(look);
  if (!looked) co_return;
  const auto name = coding_app_handoff_queue::display_name(app);
  if (idle < kIdleEnoughMs) {
    base::log::info(kTarget, "[handoff] {} flash held: the user became busy", name);
    co_return;
  }
  auto delivering = deliver(state, std::move(keys));
  const bool delivered = co_await std::move(delivering);
  if (!delivered) co_return;

  std::string message;
  auto refocus = blocking_job(*state, [&] {
    using SK = coding_app_handoff::ForegroundSnapshot::Kind;
    const bool waited = state->platform->wait_until_frontmost(app);
    const bool front = state->platform->is_frontmost(app);
    const std::string shown = coding_app_handoff::to_text(snapshot);
    const bool restorable = snapshot.kind == SK::App || (snapshot.kind == SK::Korvel && snapshot.label);
    if (restorable && waited && front) {
      auto restored = state->platform->restore_foreground(snapshot);
      message = restored ? "refocused " + shown : "refocus of " + shown + " failed: " + restored.error();
    } else {
      message = "refocus skipped (" + shown + ", front=" + (waited ? "true" : "false") + "/" +
                (front ? "true" : "false") + ")";
    }
  });
  const bool refocused = co_await std::move(refocus);
  if (!refocused) message.clear();
  base::log::info(kTarget, "[handoff] {} flash: {}", name, message);
}

boost::asio::awaitable<Clock::Duration> run_pass(std::shared_ptr<HandoffState> state) {
  const std::uint64_t pass_time = now_ms(state->clock);
  auto locking = state->pass_lock.lock();
  auto guard = co_await std::move(locking);
  prune_and_save(*state, pass_time);

  for (CodingApp app : coding_app_handoff_queue::kCodingApps) {
    const std::vector<HandoffEntry> entries = pending_for(*state, app);
    if (entries.empty()) {
      state->watches.erase(app);
      continue;
    }
    AppProbe probe;
    auto probing = blocking_job(*state, [&] {
      probe.running = state->platform->is_running(app);
      probe.frontmost = state->platform->is_frontmost(app);
      probe.idle_ms = state->platform->idle_ms();
    });
    const bool probed = co_await std::move(probing);
    if (!probed) continue;

    HandoffAppWatch& watch = state->watches[app];
    if (probe.running && watch.last_running == false) watch.started_at = pass_time;
    if (!probe.running) watch.started_at.reset();
    watch.last_running = probe.running;

    std::vector<HandoffRecord> records;
    for (const auto& entry : entries) records.push_back({entry.key, entry.enqueued_at, is_ready(entry, pass_time)});
    HandoffDecision decision = decide(watch.started_at, probe, pass_time, records);
    if (decision.kind == Kind::Open) {
      auto delivering = deliver(state, std::move(decision.keys));
      co_await std::move(delivering);
    } else if (decision.kind == Kind::Flash) {
      auto flashing = flash(state, app, std::move(decision.keys), pass_time);
      co_await std::move(flashing);
    }
  }

  bool any = false;
  bool quick = false;
  {
    std::lock_guard lock(state->queue_mutex);
    for (const auto& entry : state->queue.pending) {
      if (entry.state != HandoffEntryState::Pending) continue;
      any = true;
      if (age_of(pass_time, entry.enqueued_at) <= kFreshMs) quick = true;
    }
  }
  for (const auto& [app, watch] : state->watches) {
    if (watch.started_at && pass_time <= *watch.started_at + kRecentStartMs) quick = true;
  }
  guard.unlock();
  if (!any) co_return std::chrono::seconds(10);
  co_return quick ? Clock::Duration(std::chrono::seconds(1)) : Clock::Duration(std::chrono::seconds(5));
}

namespace {
boost::asio::awaitable<void> pass_and_wait(std::shared_ptr<HandoffState> state) {
  auto pass = run_pass(state);
  const Clock::Duration wait = co_await std::move(pass);
  auto woken = state->wake_up.wait();
  auto waiting = base::async::with_timeout(state->clock, wait, std::move(woken));
  co_await std::move(waiting);
}
}  // namespace

boost::asio::awaitable<void> run(std::shared_ptr<HandoffState> state) {
  const std::stop_token token = state->stop.get_token();
  for (;;) {
    auto round = base::async::until_stopped(token, pass_and_wait(state));
    const auto done = co_await std::move(round);
    if (!done) break;
  }
  state->ended.set();
}

}  // namespace app_lib::companion_core::coding_app_handoff_processor
