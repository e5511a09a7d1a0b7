#include "lib/run.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <pthread.h>

#include "base/log.hpp"
#include "lib/generated_context.hpp"
#include "shell/app.hpp"

namespace app_lib::lib {
namespace {

std::atomic<std::uint64_t> g_launch_instant_ms{0};
std::once_flag g_launch_once;

using ContextSlot = std::optional<std::expected<shell::Context, std::string>>;

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

void* build_context_thread(void* arg) {
  auto* slot = static_cast<ContextSlot*>(arg);
  try {
    generated_context_into(*slot, shell::AssetTable{});
  } catch (const std::exception& e) {
    *slot = std::unexpected(std::string(e.what()));
  } catch (...) {
    *slot = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

// Builds the generated context on a thread of its own with an 8 MiB stack and waits for it.
ContextSlot build_generated_context() {
  ContextSlot slot;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kConfigurationStack) != 0 ||
      pthread_create(&thread, &attr, &build_context_thread, &slot) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "generated-context");
  pthread_join(thread, nullptr);
  return slot;
}

// SIGINT and SIGTERM ask the application to quit with code 0, the way the tray's quit does.
// They are blocked before the first thread starts, so every thread inherits the mask, and are
// taken by one watcher thread.
sigset_t quit_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void block_quit_signals() {
  sigset_t signals = quit_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void watch_quit_signals(shell::App app) {
  sigset_t signals = quit_signals();
  std::thread([app, signals]() mutable {
    int received = 0;
    while (sigwait(&signals, &received) == 0) {
      if (received == SIGINT || received == SIGTERM) {
        app.request_exit(0);
        return;
      }
    }
  }).detach();
}

}  // namespace

std::uint64_t fix_launch_instant() {
  std::call_once(g_launch_once, [] {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    g_launch_instant_ms.store(ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
  });
  return g_launch_instant_ms.load();
}

std::uint64_t launch_instant_ms() { return g_launch_instant_ms.load(); }

void on_run_event(shell::App&, shell::RunEvent& event) {
  // A tray application: closing the last window asks to exit without a code, which is refused.
  if (event.kind == shell::RunEvent::Kind::ExitRequested && !event.code) event.prevent_exit();
}

int run() {
  fix_launch_instant();
  block_quit_signals();

  ContextSlot context = build_generated_context();
  if (!context || !*context) {
    std::fprintf(stderr, "building the generated context failed during its creation: %s\n",
                 context ? context->error().c_str() : "no result");
    std::fflush(stderr);
    std::_Exit(101);
  }

  shell::App app(std::move(**context));
  watch_quit_signals(app);

  auto code = app.run(&on_run_event);
  if (!code) {
    std::fprintf(stderr, "error while running the application: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
}

}  // namespace app_lib::lib
