// Both ends of the browser link in one program, so each end finds the other to be the same
// program, as the real one does:
//   started with an argument "chrome-extension://…" (by a browser, or a test standing for one): the
//   native-messaging host, relaying between its standard input and output and the pipe;
//   otherwise the application's side: it serves the pipe with the hub, waits for a host's hello,
//   asks it one action and prints what happened as JSON lines on standard output:
//     {"event":"listening","pipe":…}, {"event":"hello",…}, {"event":"reply","op":…,"result":…} or
//     {"event":"error","error":…}.
//   --pipe PATH            the socket (default: this user's pipe)
//   --signer PATH=NAME     a browser executable and its signer (repeatable; test files allowed)
//   --system-signers       the installed browsers' own signer table instead
//   --op OP --params JSON  the action asked (default "tabs" with {})
//   --timeout-ms N         how long to wait for the hello and for the reply (default 60000)
//   --lane JSON            instead of one action, run these operations ([{"op":…,"params":…}])
//                          one after the other as an agent's tasks through the browser lane,
//                          printing {"event":"result","op":…,"result":…|"error":…} for each
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/host_channel_server.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_windows.hpp"
#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/hub_request.hpp"
#include "app_lib/companion_core/korvel_browser/lane.hpp"
#include "app_lib/companion_core/korvel_browser/page_operations.hpp"
#include "app_lib/companion_core/korvel_browser/session_tab.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "app_lib/companion_core/korvel_browser/native_host_relay.hpp"
#include "base/async/runtime.hpp"
#include "base/cmdline.hpp"
#include "base/log.hpp"

namespace kb = app_lib::companion_core::korvel_browser;
using nlohmann::json;

namespace {

[[noreturn]] void exit_now(int code) {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void print(const json& line) {
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  base::set_process_args(argc, argv);
  if (kb::host_channel_windows::host_mode_requested(base::process_args())) exit_now(kb::native_host_relay::run_host());

  std::string pipe;
  std::vector<kb::host_peer_windows::SignerEntry> signers;
  bool system_signers = false;
  std::string op = "tabs";
  json params = json::object();
  std::optional<json> lane_ops;
  auto timeout = std::chrono::milliseconds(60'000);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--pipe") {
      pipe = value();
    } else if (arg == "--signer") {
      std::string entry = value();
      auto eq = entry.find('=');
      signers.push_back({entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1)});
    } else if (arg == "--system-signers") {
      system_signers = true;
    } else if (arg == "--op") {
      op = value();
    } else if (arg == "--params") {
      params = json::parse(value());
    } else if (arg == "--lane") {
      lane_ops = json::parse(value(), nullptr, false);
    } else if (arg == "--timeout-ms") {
      timeout = std::chrono::milliseconds(std::stoll(value()));
    }
  }
  if (pipe.empty()) {
    auto name = kb::host_channel_windows::pipe_name();
    if (!name) {
      print({{"event", "error"}, {"error", name.error()}});
      return 1;
    }
    pipe = *name;
  }
  base::log::set_sink([](const base::log::Record& r) {
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(base::log::level_name(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
  });

  static const kb::host_peer_windows::SignerTable table(signers, false);
  const kb::host_peer_windows::SignerTable* chosen = system_signers ? &kb::host_peer_windows::SignerTable::system() : &table;

  base::async::Runtime runtime(base::async::Runtime::Options{2, 2, 0});
  auto hub = std::make_shared<kb::hub::BrowserHub>();
  kb::host_channel::HostChannelOptions options;
  options.hub = hub;
  options.pipe_name = [pipe]() -> std::expected<std::string, std::string> { return pipe; };
  options.check_peer = [&runtime, chosen](std::int32_t pid)
      -> boost::asio::awaitable<std::expected<kb::host_peer_windows::HostPeer, std::string>> {
    auto checking = runtime.run_blocking([pid, chosen] {
      kb::host_peer_windows::PeerCheckOptions check;
      check.signers = chosen;
      return kb::host_peer_windows::check_host_peer(pid, check);
    });
    co_return co_await std::move(checking);
  };
  base::async::StopSource stop;
  boost::asio::co_spawn(runtime.executor(), kb::host_channel::accept_hosts(options, stop.get_token()),
                        boost::asio::detached);
  for (int i = 0; i < 5000 && !std::filesystem::exists(pipe); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  print({{"event", "listening"}, {"pipe", pipe}});

  auto greeted = runtime.block_on([](std::shared_ptr<kb::hub::BrowserHub> hub,
                                     std::chrono::milliseconds timeout) -> boost::asio::awaitable<std::optional<kb::hub::BrowserHostInfo>> {
    const auto deadline = hub->clock().now() + timeout;
    for (;;) {
      auto changed = hub->changed().current();
      if (auto hosts = hub->list_hosts(); !hosts.empty()) co_return hosts.front();
      if (hub->clock().now() >= deadline) co_return std::nullopt;
      auto wait = changed->wait();
      co_await base::async::with_deadline(hub->clock(), deadline, std::move(wait));
    }
  }(hub, timeout));
  if (!greeted) {
    print({{"event", "error"}, {"error", "no extension said hello"}});
    exit_now(1);
  }
  print({{"event", "hello"},
         {"browser", greeted->browser},
         {"exe_path", greeted->exe_path},
         {"protocol", greeted->protocol},
         {"version", greeted->version ? json(*greeted->version) : json(nullptr)},
         {"korvel_profile", greeted->korvel_profile},
         {"hello", *hub->host_hello(kb::hub::HostSelector::Host(greeted->host_id))}});
  if (lane_ops) {
    kb::pinning::PinningServices services;
    services.hub = hub;
    kb::pinning::set_services(services);
    // The program's own operations: the page services and the session tab.
    kb::install_page_operations(nullptr);
    kb::session_tab::WindowOperation dispatch = [](std::string action, std::shared_ptr<kb::OperationContext> context,
                                                   json params) { return kb::run_browser_operation(action, context, params); };
    kb::lane::TaskLane lane(hub, std::make_shared<kb::session_tab::SessionTabRunner>(hub, std::move(dispatch)));
    bool all_ok = lane_ops->is_array();
    for (const json& step : lane_ops->is_array() ? *lane_ops : json::array()) {
      kb::BrowserTask task{{}, step.value("op", ""), step.value("params", json::object()), std::nullopt, "peer"};
      kb::TaskMarks marks;
      auto result = runtime.block_on(lane.run_browser_task(std::move(task), marks));
      if (result) {
        print({{"event", "result"}, {"op", step.value("op", "")}, {"result", *result}});
      } else {
        all_ok = false;
        print({{"event", "result"}, {"op", step.value("op", "")}, {"error", result.error().text}});
      }
    }
    exit_now(all_ok ? 0 : 1);
  }
  auto answer = runtime.block_on(
      kb::hub::request(hub, timeout, params, kb::hub::HostSelector::Host(greeted->host_id), op));
  if (answer) {
    print({{"event", "reply"}, {"op", op}, {"result", *answer}});
  } else {
    print({{"event", "error"}, {"error", answer.error()}});
  }
  // Leave at once: the host's connection and the runtime's threads go with the process.
  exit_now(answer ? 0 : 1);
}
