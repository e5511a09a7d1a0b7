#include "app_lib/companion_core/dictation_polish/host.hpp"

#include <algorithm>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::dictation_polish {

namespace {

std::atomic<bool> active_flag{false};
std::atomic<std::uint8_t> prompt_key_count{0};

}  // namespace

PolishHost::PolishHost(PolishHostOptions options)
    : clock_(options.clock ? options.clock : &base::async::real_clock()),
      resolve_(std::move(options.resolve)),
      executor_(options.executor ? *options.executor : base::async::default_runtime().executor()),
      run_parent_(std::move(options.run_parent)) {}

void PolishHost::set_runner_environment(RunnerEnvironment environment) {
  std::lock_guard lock(environment_mutex_);
  environment_ = std::move(environment);
}

std::optional<RunnerEnvironment> PolishHost::runner_environment() const {
  std::lock_guard lock(environment_mutex_);
  return environment_;
}

std::shared_ptr<EarlyRunner> PolishHost::take_for_recording(std::string_view recording_id) {
  std::shared_ptr<EarlyRunner> runner;
  {
    std::lock_guard lock(slot_mutex_);
    runner = std::move(slot_);
    slot_.reset();
  }
  if (!runner) return nullptr;
  if (runner->recording_id != recording_id) {
    discard_early_runner(std::move(runner));
    return nullptr;
  }
  runner->expiry.signal_cancel();
  return runner;
}

void PolishHost::take_early_runner(std::uint64_t generation) {
  std::shared_ptr<EarlyRunner> old;
  {
    std::lock_guard lock(slot_mutex_);
    if (!slot_ || slot_->generation >= generation) return;
    old = std::move(slot_);
    slot_.reset();
  }
  discard_early_runner(std::move(old));
}

void PolishHost::store_early_runner(std::shared_ptr<EarlyRunner> runner, std::uint64_t generation) {
  std::shared_ptr<EarlyRunner> earlier;
  {
    std::lock_guard lock(slot_mutex_);
    if (generation_.load() == generation) {
      runner->generation = generation;
      base::async::spawn(executor_, expire_early_runner(generation, runner->expiry),
                         std::string(kHostLogTarget));
      earlier = std::exchange(slot_, std::move(runner));
    }
  }
  if (runner) {
    dispose_runner(std::move(runner));
    return;
  }
  if (earlier) discard_early_runner(std::move(earlier));
}

bool PolishHost::holds_early_runner() const {
  std::lock_guard lock(slot_mutex_);
  return slot_ != nullptr;
}

void PolishHost::discard_early_runner(std::shared_ptr<EarlyRunner> runner) {
  if (!runner) return;
  runner->expiry.signal_cancel();
  dispose_runner(std::move(runner));
}

void PolishHost::dispose_runner(std::shared_ptr<EarlyRunner> runner) {
  if (!runner) return;
  base::async::spawn(executor_, shutdown_early_child(std::move(runner)), std::string(kHostLogTarget));
}

boost::asio::awaitable<void> PolishHost::expire_early_runner(std::uint64_t generation,
                                                            one_shot_cli::process::CancelSignal stop) {
  auto self = shared_from_this();
  auto sleeping = clock_->sleep_until(clock_->now() + kEarlyRunnerLifetime);
  auto stopped = one_shot_cli::process::cancelled(stop);
  const bool expired = co_await base::async::detail::race(std::move(sleeping), std::move(stopped));
  if (!expired || stop.is_cancelled()) co_return;
  std::shared_ptr<EarlyRunner> runner;
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_ && slot_->generation == generation) {
      runner = std::move(slot_);
      slot_.reset();
    }
  }
  if (runner) dispose_runner(std::move(runner));
}

boost::asio::awaitable<void> shutdown_early_child(std::shared_ptr<EarlyRunner> runner) {
  if (!runner || !runner->child) co_return;
  cli::EarlyChild child = std::move(*runner->child);
  runner->child.reset();
  // A run that is already cancelled ends the process tree and waits for it before it returns.
  auto cancel = one_shot_cli::process::new_cancel_signal();
  cancel.signal_cancel();
  auto& clock = base::async::real_clock();
  auto ending = one_shot_cli::process::run_to_completion(std::move(child.child), std::nullopt, clock.now(), cancel, clock);
  (void)co_await std::move(ending);
  child.command.run_dir.reset();
}

std::shared_ptr<PolishHost> process_host() {
  static const std::shared_ptr<PolishHost> host = std::make_shared<PolishHost>();
  return host;
}

namespace host {

void set_active(PolishHost& polish_host, bool is_active, std::uint8_t keys) {
  prompt_key_count.store(is_active ? std::min<std::uint8_t>(keys, 9) : 0);
  active_flag.store(is_active);
  if (is_active) return;
  const std::uint64_t generation = polish_host.raise_generation();
  auto self = polish_host.shared_from_this();
  auto task = [](std::shared_ptr<PolishHost> h, std::uint64_t g) -> boost::asio::awaitable<void> {
    h->take_early_runner(g);
    co_return;
  };
  base::async::spawn(polish_host.executor(), task(std::move(self), generation), std::string(kHostLogTarget));
}

bool active() { return active_flag.load(); }
std::uint8_t prompt_keys() { return prompt_key_count.load(); }

boost::asio::awaitable<void> start_early(std::shared_ptr<PolishHost> h, std::uint64_t generation,
                                         std::string recording_id, std::vector<std::string> instructions,
                                         std::vector<std::string> connected_runtimes) {
  h->take_early_runner(generation);
  if (std::all_of(instructions.begin(), instructions.end(),
                  [](const std::string& i) { return base::text::trim_white_space(i).empty(); }))
    co_return;
  if (h->generation() != generation) co_return;
  auto environment = h->runner_environment();
  if (!environment) co_return;
  const auto candidates = runner_candidates(resolve_runners(*h, *environment, connected_runtimes), h->stats());
  if (candidates.empty() || candidates.front().kind != RunnerKind::OpenCode) co_return;
  auto child = cli::spawn_early_runner(candidates.front(), environment->path_value, h->executor(), h->run_parent());
  if (!child) {
    if (base::log::enabled(base::log::Level::Warn, kHostLogTarget))
      base::log::warn(kHostLogTarget, "Dictation polish early start failed runner={}", log_name(RunnerKind::OpenCode));
    co_return;
  }
  auto runner = std::make_shared<EarlyRunner>();
  runner->child.emplace(std::move(*child));
  runner->runner = candidates.front();
  runner->recording_id = std::move(recording_id);
  runner->expiry = one_shot_cli::process::new_cancel_signal();
  h->store_early_runner(std::move(runner), generation);
}

}  // namespace host

}  // namespace app_lib::companion_core::dictation_polish
