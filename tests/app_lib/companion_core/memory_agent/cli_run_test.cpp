#include "app_lib/companion_core/memory_agent/cli_run.hpp"

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::memory_agent::cli {
namespace {

using namespace std::chrono_literals;
using one_shot_cli::process::CancelSignal;

base::process::Command sh(std::string script) { return base::process::Command({"/bin/sh", "-c", std::move(script)}); }

TEST(RunMemoryCli, NothingStartsAfterACancelOrTheDeadline) {
  base::async::TestLoop loop;
  peers::TempDir tmp;
  const auto marker = tmp / "started";
  CancelSignal fired;
  fired.signal_cancel();
  auto cancelled = loop.run(run_memory_cli(sh("touch '" + marker.string() + "'"), "Codex", loop.clock().now() + 60s,
                                           fired, loop.clock()));
  EXPECT_EQ(cancelled.error(), "memory Codex CLI deadline exhausted");
  auto late = loop.run(
      run_memory_cli(sh("touch '" + marker.string() + "'"), "OpenCode", loop.clock().now(), CancelSignal(), loop.clock()));
  EXPECT_EQ(late.error(), "memory OpenCode CLI deadline exhausted");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunMemoryCli, ExitsMapToOutputOrAFailureText) {
  struct Case {
    const char* script;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"echo '{\"ok\":true}'; echo note >&2", std::nullopt},
      {"echo '  bad credentials  ' >&2; exit 2", "memory Claude CLI exit 2: bad credentials"},
      {"exit 1", "memory Claude CLI exit 1: no CLI output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    base::async::TestLoop loop;
    auto out = loop.run(run_memory_cli(sh(c.script), "Claude", loop.clock().now() + 60s, CancelSignal(), loop.clock()));
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->stdout_bytes, "{\"ok\":true}\n");
      EXPECT_EQ(out->stderr_bytes, "note\n");
    }
  }
  base::async::TestLoop loop;
  auto missing = loop.run(run_memory_cli(base::process::Command({"/nonexistent/claude"}), "Claude",
                                         loop.clock().now() + 60s, CancelSignal(), loop.clock()));
  EXPECT_EQ(missing.error(), "spawn memory Claude CLI: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace app_lib::companion_core::memory_agent::cli
