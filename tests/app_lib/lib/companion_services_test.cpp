// The program's run services build the real agent runner on the run's link.
#include "app_lib/lib/companion_services.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace {

namespace cc = app_lib::companion_core;

TEST(ProgramRunServices, BuildsTheAgentRunner) {
  auto services = app_lib::lib::program_run_services();
  auto outbound = cc::ws_client::sender::make_ws_sender();
  auto built = services->build_agent_runner(outbound, cc::companion_runtime::BridgeInputs{"https://api.example", "t", 30680});
  ASSERT_TRUE(built.has_value()) << built.error();
  auto* runner = dynamic_cast<cc::cli_runner::CliRunner*>(built->get());
  ASSERT_NE(runner, nullptr);
  // A start of an agent kind without a transport ends by itself; the link being down changes nothing.
  base::async::Runtime rt({.workers = 2, .blocking = 1});
  rt.block_on((*built)->handle_execution_start({{"execution_id", "e1"}, {"adapter_type", "codex_cli"}}));
  // A cancel lets go of the execution's cursor control, as its terminal frame would.
  std::vector<std::string> released;
  cc::ws_client::sender::set_cursor_control_release([&](const std::string& id) { released.push_back(id); });
  rt.block_on(runner->cancel_execution({{"execution_id", "e2"}}, false));
  cc::ws_client::sender::set_cursor_control_release(nullptr);
  EXPECT_EQ(released, std::vector<std::string>{"e2"});
  rt.block_on((*built)->shutdown_runners());
  EXPECT_TRUE(runner->shutting_down());
}

}  // namespace

namespace {

TEST(ProgramRunServices, BuildsTheMemoryCaptureWorkerOfARun) {
  auto services = app_lib::lib::program_run_services();
  const auto data = std::filesystem::temp_directory_path() / ("korvel-capture-services-" + std::to_string(::getpid()));
  auto built = services->build_memory_capture(data, "https://api.example", "account-token", nullptr);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_TRUE(std::filesystem::is_directory(data / "memory-capture-v1"));
  base::async::Runtime rt({.workers = 2, .blocking = 1});
  rt.block_on((*built)->shutdown());  // never started: nothing to wait for
  EXPECT_EQ(services->build_memory_capture(data, "http://api.example", "account-token", nullptr).error(),
            "invalid exact-close API URL");
  std::filesystem::remove_all(data);
}

}  // namespace
