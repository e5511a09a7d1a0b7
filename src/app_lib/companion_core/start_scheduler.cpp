#include "app_lib/companion_core/start_scheduler.hpp"

#include <array>
#include <atomic>
#include <map>
#include <string_view>
#include <vector>

#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/async/stop.hpp"

namespace app_lib::companion_core::start_scheduler {

namespace {

constexpr std::string_view kTarget = "app_lib::companion_core::start_scheduler";
constexpr std::array<std::string_view, 4> kKeyFields = {"runtime_storage_key", "runtime_session_id", "cli_session_id",
                                                        "execution_id"};
constexpr std::array<std::string_view, 3> kAliasFields = {"runtime_storage_key", "runtime_session_id",
                                                          "cli_session_id"};

using Signal = std::shared_ptr<base::async::Event>;

// Sets the signal when the holder goes, however it goes (returned, threw, aborted).
struct Release {
  Signal signal;
  ~Release() {
    if (signal) signal->set();
  }
};

boost::asio::awaitable<void> wait_signal(Signal s) {
  auto w = s->wait();
  co_await std::move(w);
}

boost::asio::awaitable<void> task_body(Signal predecessor, std::vector<Signal> stops, Work& work) {
  if (predecessor) {
    auto w = wait_signal(predecessor);
    co_await std::move(w);
  }
  for (auto& stop : stops) {
    auto w = wait_signal(stop);
    co_await std::move(w);
  }
  try {
    auto run = work();
    co_await std::move(run);
  } catch (...) {
    // A failed work counts as ended; its outcome is not looked at.
  }
}

boost::asio::awaitable<void> run_task(Signal predecessor, std::vector<Signal> stops, Work work, Signal tail,
                                      Signal own_marker, Signal ended, base::async::StopToken abort) {
  Release ended_release{std::move(ended)};
  Release tail_release{std::move(tail)};
  Release marker_release{std::move(own_marker)};  // released first: the stop has ended
  auto body = task_body(std::move(predecessor), std::move(stops), work);
  auto run = base::async::until_stopped(abort, std::move(body));
  (void)co_await std::move(run);
}

const Value* base_of(const Value& data) {
  if (data.is_object()) {
    if (auto it = data.find("context"); it != data.end()) return &*it;
  }
  return &data;
}

const std::string* text_field(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

struct StartScheduler::Impl {
  boost::asio::any_io_executor executor;
  base::async::StopSource abort;
  std::vector<Signal> stop_markers;
  std::map<std::string, Signal> lanes;
  std::vector<Signal> tasks;  // each set when its task has ended
  std::map<std::string, std::string> aliases;

  void prune_markers() {
    std::erase_if(stop_markers, [](const Signal& s) { return s->is_set(); });
  }
  void prune_lanes() {
    std::erase_if(lanes, [](const auto& entry) { return entry.second->is_set(); });
  }
  void collect_tasks() {
    std::erase_if(tasks, [](const Signal& s) { return s->is_set(); });
  }

  void spawn(std::string key, Work work, std::vector<Signal> stops, Signal own_marker) {
    auto tail = std::make_shared<base::async::Event>();
    Signal predecessor;
    if (auto it = lanes.find(key); it != lanes.end()) {
      predecessor = std::move(it->second);
      it->second = tail;
    } else {
      lanes.emplace(std::move(key), tail);
    }
    auto ended = std::make_shared<base::async::Event>();
    tasks.push_back(ended);
    base::async::spawn(executor,
                       run_task(std::move(predecessor), std::move(stops), std::move(work), std::move(tail),
                                std::move(own_marker), std::move(ended), abort.get_token()),
                       kTarget);
  }
};

StartScheduler::StartScheduler(boost::asio::any_io_executor executor) : impl_(std::make_unique<Impl>()) {
  impl_->executor = std::move(executor);
}

StartScheduler::~StartScheduler() { impl_->abort.request_stop(); }

std::string StartScheduler::lane_key(const Value& data) {
  impl_->prune_lanes();
  std::erase_if(impl_->aliases, [&](const auto& entry) { return !impl_->lanes.contains(entry.second); });

  const Value& base = *base_of(data);
  std::string key = "legacy-start";
  for (auto field : kKeyFields) {
    if (const auto* v = text_field(base, field); v && !v->empty()) {
      key = std::string(field) + ":" + *v;
      break;
    }
  }
  for (auto field : kAliasFields) {
    const auto* v = text_field(base, field);
    if (!v) continue;
    if (auto it = impl_->aliases.find(std::string(field) + ":" + *v); it != impl_->aliases.end()) {
      key = it->second;
      break;
    }
  }
  for (auto field : kAliasFields) {
    if (const auto* v = text_field(base, field)) impl_->aliases[std::string(field) + ":" + *v] = key;
  }
  return key;
}

void StartScheduler::schedule(std::string key, Work work) {
  impl_->prune_markers();
  std::vector<Signal> snapshot = impl_->stop_markers;
  impl_->prune_lanes();
  impl_->collect_tasks();
  impl_->spawn(std::move(key), std::move(work), std::move(snapshot), nullptr);
}

void StartScheduler::schedule_stop(std::string key, Work work) {
  auto marker = std::make_shared<base::async::Event>();
  impl_->prune_markers();
  impl_->stop_markers.push_back(marker);
  impl_->prune_lanes();
  impl_->collect_tasks();
  impl_->spawn(std::move(key), std::move(work), {}, std::move(marker));
}

std::size_t StartScheduler::lane_count() const { return impl_->lanes.size(); }
std::size_t StartScheduler::stop_marker_count() const { return impl_->stop_markers.size(); }
std::size_t StartScheduler::task_count() const { return impl_->tasks.size(); }

}  // namespace app_lib::companion_core::start_scheduler
