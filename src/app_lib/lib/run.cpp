#include "app_lib/lib/run.hpp"

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "base/cmdline.hpp"
#include "base/log.hpp"
#include "base/process/group_records.hpp"
#include "app_lib/companion_core/connection_app_observer/observer.hpp"
#include "app_lib/companion_core/memory_agent/mcp.hpp"
#include "app_lib/companion_core/one_shot_cli/isolation.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "app_lib/lib/second_launch.hpp"
#include "app_lib/lib/setup.hpp"
#include "app_lib/lib/state_registry.hpp"
#include "app_lib/model_preparation/model_preparation.hpp"
#include "app_lib/windows_webview_recovery.hpp"
#include "shell/app.hpp"
#include "shell/page_socket.hpp"

namespace app_lib::lib {
namespace {

constexpr std::string_view kLog = "app_lib";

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

// Files dropped on a window of the program. The dropped-files state takes them once it exists.
void on_files_dropped(shell::App&, const std::string&, const std::vector<std::filesystem::path>&) {}

void register_single_instance(Registrar& r, const AssemblyOptions& options, Assembly& out) {
  r.app().set_second_instance_handler(&on_second_instance);
  shell::App app = r.app();
  auto acquired = shell::SingleInstance::acquire(options.instance_folder, options.launch,
                                                 [app](shell::Launch launch) mutable {
                                                   app.second_instance(std::move(launch.args), std::move(launch.cwd));
                                                 });
  r.note("single-instance");
  if (!acquired) {
    // Without its place the program still runs; later launches then start instances of their own.
    base::log::error(kLog, "single instance: {}", acquired.error());
    return;
  }
  if (std::holds_alternative<shell::SingleInstance::Forwarded>(*acquired)) {
    out.forwarded = true;
    return;
  }
  out.instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(*acquired));
}

// The page socket beside the single-instance socket, through which a tool outside the process
// plays a window's page. Only the running instance serves one, and not a launch that only quits.
std::unique_ptr<shell::PageSocket> start_page_socket(const shell::App& app, const std::filesystem::path& folder,
                                                     const Assembly& assembly) {
  if (!assembly.instance || launched_with_quit_action()) return nullptr;
  auto page = shell::PageSocket::start(app, folder);
  if (!page) {
    // The program runs without it; only outside tools lose their way in.
    base::log::error(kLog, "page socket: {}", page.error());
    return nullptr;
  }
  return std::move(*page);
}

// Ends what an earlier run of this user's program, killed or crashed, left of its children's
// process groups, before this run starts any child; from now on every child's group is recorded
// beside the instance socket, whose place this run holds.
void keep_process_group_records(const std::filesystem::path& instance_folder) {
  auto kept = base::process::keep_group_records(instance_folder / "process-groups");
  if (!kept) {
    base::log::warn(kLog, "process group records: {}", kept.error());
    return;
  }
  if (kept->ended > 0) base::log::info(kLog, "ended {} processes that an earlier run left behind", kept->ended);
}

// The tool-server configurations of memory and capture runs that a killed run left hold agent
// tokens: they go before anything else runs. The tokens they named are revoked once a companion
// run can reach the service (its capture worker's first step).
void remove_leftover_agent_secrets() {
  auto root = companion_core::one_shot_cli::isolation::private_temp_root();
  if (!root) return;
  if (const std::size_t removed = companion_core::memory_agent::mcp::remove_leftover_mcp_configs(*root); removed > 0)
    base::log::info(kLog, "removed {} tool-server configurations that an earlier run left behind", removed);
}

// Replaces this process with a new start of the program, with the arguments it was launched
// with. The quit signals are unblocked first (the mask survives exec). Returns only on failure.
void start_again() {
  std::vector<std::string> args = base::process_args();
  if (args.empty()) args.emplace_back("/proc/self/exe");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t signals = quit_signals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  ::execv("/proc/self/exe", argv.data());
  base::log::error(kLog, "restart: the program could not start again: {}", std::strerror(errno));
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

std::uint64_t launch_instant_from(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t fix_launch_instant() {
  std::call_once(g_launch_once,
                 [] { g_launch_instant_ms.store(launch_instant_from(std::chrono::system_clock::now())); });
  return g_launch_instant_ms.load();
}

std::uint64_t launch_instant_ms() { return g_launch_instant_ms.load(); }

Assembly assemble(Registrar& r, const AssemblyOptions& options) {
  Assembly out;
  // 1. Single instance: a launch that another instance takes ends here.
  register_single_instance(r, options, out);
  if (out.forwarded) return out;

  // 2. The webview recovery: every webview gets its page failure handler.
  r.app().register_plugin(windows_webview_recovery::recovery_plugin());
  r.note("korvel-webview-recovery");

  // The file-drop listener. The headless shell has one event for a drop on a window and its
  // webview, so one listener serves both.
  r.app().on_window_event([](shell::App& app, const shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::DragDrop) on_files_dropped(app, event.label, event.paths);
  });
  r.note(kFileDropListenersName);

  // 3 to 9. The program runner, deep links and the opener are carried by the shell itself; the
  // key-value store, clipboard, autostart and updater plugins join here in the order of
  // kPluginOrder as the shell gains them.
  for (std::string_view name : {"shell", "deep-link", "opener"}) r.note(name);

  register_shared_state(r, &invoke_handler);

  r.app().set_setup(&setup);
  r.note(kSetupName);
  return out;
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

  // Installer model preparation takes the launch over here.
  if (auto code = model_preparation::parse_setup_arguments(kIdentifier)) return *code;

  shell::App app(std::move(**context));
  watch_quit_signals(app);

  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  Registrar registrar(app);
  const auto instance_folder = shell::SingleInstance::default_folder(app.config().identifier);
  Assembly assembly =
      assemble(registrar, {instance_folder, shell::Launch{base::process_args(), ec ? std::string() : cwd.string()}});
  if (assembly.forwarded) return 0;
  if (assembly.instance) {
    keep_process_group_records(instance_folder);
    remove_leftover_agent_secrets();
  }
  auto page = start_page_socket(app, instance_folder, assembly);

  // A restart asked for after the loop ended starts the program again at once.
  app.set_restart_hook(&start_again);
  auto code = app.run(&on_run_event);
  // The observer threads read the desktop and the process-wide tables that go at exit.
  companion_core::connection_app_observer::stop_observers();
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 1;
  }
  if (app.restart_requested()) {
    // Give up this instance's place first, so the new start takes it.
    page.reset();
    assembly.instance.reset();
    start_again();
  }
  return *code;
}

}  // namespace app_lib::lib
