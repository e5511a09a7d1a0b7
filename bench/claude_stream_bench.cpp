// Lines per second of the Claude stream transport: a child (`cat` of a prepared file) writes
// typical 300-byte assistant and tool lines on its standard output; the stream reader turns each
// into a `stream.event` frame and hands it to the outbound queue (serialised as the sender writes
// it). Baseline in the same program: the same lines through the same line reader, each only
// parsed and re-serialised with nlohmann-json. Goal: the transport at half the baseline's rate or
// better.
//
//   bench_claude_stream_bench [lines (default 200000)] [runs (default 5)]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/cli_runner/claude_stream_lines.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader.hpp"
#include "goal.hpp"

namespace {

namespace cr = app_lib::companion_core::cli_runner;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string pad_to(nlohmann::json line, const char* pointer, std::size_t size) {
  std::string text = line.dump();
  if (text.size() < size) {
    line[nlohmann::json::json_pointer(pointer)] = line[nlohmann::json::json_pointer(pointer)].get<std::string>() +
                                                  std::string(size - text.size(), 'x');
  }
  return line.dump();
}

// Alternating ~300-byte assistant text and tool-use lines.
std::filesystem::path write_lines(std::size_t count) {
  const std::string text_line = pad_to(
      {{"type", "assistant"},
       {"session_id", "5b1f6c7e-2a43-4d8e-9f10-7c2b3a4d5e6f"},
       {"message", {{"id", "msg_01"}, {"model", "claude-test"}, {"content", {{{"type", "text"}, {"text", "Here is "}}}}}}},
      "/message/content/0/text", 300);
  nlohmann::json tool = nlohmann::json::object();
  tool["type"] = "assistant";
  tool["session_id"] = "5b1f6c7e-2a43-4d8e-9f10-7c2b3a4d5e6f";
  nlohmann::json block = {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "Bash"}};
  block["input"] = nlohmann::json{{"command", "ls "}};
  tool["message"] = nlohmann::json{{"id", "msg_02"}};
  tool["message"]["content"] = nlohmann::json::array({block});
  const std::string tool_line = pad_to(tool, "/message/content/0/input/command", 300);
  auto path = std::filesystem::temp_directory_path() / fmt::format("claude-stream-bench-{}.jsonl", ::getpid());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < count; ++i) out << (i % 2 ? tool_line : text_line) << '\n';
  return path;
}

std::unique_ptr<base::process::PipeReader> cat_child(const std::filesystem::path& path,
                                                     std::optional<base::process::Child>& child) {
  base::process::Command cmd({"cat", path.string()});
  cmd.stdio(base::process::Stdio::Null, base::process::Stdio::Pipe, base::process::Stdio::Null);
  auto started = base::process::spawn(cmd);
  if (!started) {
    std::fprintf(stderr, "spawn cat: %s\n", started.error().c_str());
    std::exit(1);
  }
  child.emplace(std::move(*started));
  return std::move(child->stdout_pipe());
}

// The outbound queue as the sender sees it: serialised frames.
struct Queue {
  std::mutex mutex;
  std::vector<std::string> frames;
  std::size_t bytes = 0;
};

double run_transport(base::async::Runtime& rt, const std::filesystem::path& path, std::size_t lines) {
  auto queue = std::make_shared<Queue>();
  queue->frames.reserve(lines + 8);
  cr::CliRunnerOptions options;
  options.send = [queue](nlohmann::json frame) -> asio::awaitable<void> {
    std::string text = base::json::dump(frame);
    std::lock_guard lock(queue->mutex);
    queue->bytes += text.size();
    queue->frames.push_back(std::move(text));
    co_return;
  };
  options.executor = rt.executor();
  auto runner = cr::CliRunner::create(std::move(options));
  const std::string key = "legacy:claude_cli:bench";
  const auto generation = cr::IdentityGeneration::random();
  rt.block_on([](std::shared_ptr<cr::CliRunner> r, std::string k, cr::IdentityGeneration g) -> asio::awaitable<void> {
    auto table = co_await r->runtime_registry().lock();
    cr::RuntimeEntry entry;
    entry.key = k;
    entry.set_generation(g);
    entry.execution_id = "exec-bench";
    entry.cli_session_id = "5b1f6c7e-2a43-4d8e-9f10-7c2b3a4d5e6f";
    entry.idle = false;
    entry.metadata = {{"adapter_type", "claude_cli"}};
    table->entries.emplace(k, std::move(entry));
  }(runner, key, generation));

  std::optional<base::process::Child> child;
  const auto start = Clock::now();
  cr::ClaudeLineReader reader(cat_child(path, child));
  cr::stdout_reader::ReaderContext ctx;
  ctx.runner = runner;
  ctx.key = key;
  ctx.generation = generation;
  rt.block_on(cr::stdout_reader::run_stdout_reader(std::move(ctx), std::move(reader), {}));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t events = 0;
  for (const auto& f : queue->frames) events += f.find("\"stream.event\"") != std::string::npos;
  if (events != lines) std::fprintf(stderr, "transport forwarded %zu of %zu lines\n", events, lines);
  rt.block_on(runner->shutdown_runners());
  return static_cast<double>(lines) / seconds;
}

double run_baseline(base::async::Runtime& rt, const std::filesystem::path& path, std::size_t lines) {
  std::optional<base::process::Child> child;
  const auto start = Clock::now();
  auto queue = std::make_shared<Queue>();
  queue->frames.reserve(lines + 8);
  auto pipe = cat_child(path, child);
  rt.block_on([](std::unique_ptr<base::process::PipeReader> p, std::shared_ptr<Queue> q) -> asio::awaitable<void> {
    cr::ClaudeLineReader reader(std::move(p));
    while (auto line = co_await reader.next_line("baseline")) {
      std::string text = nlohmann::json::parse(*line).dump();
      std::lock_guard lock(q->mutex);
      q->bytes += text.size();
      q->frames.push_back(std::move(text));
    }
  }(std::move(pipe), queue));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (queue->frames.size() != lines) std::fprintf(stderr, "baseline saw %zu of %zu lines\n", queue->frames.size(), lines);
  return static_cast<double>(lines) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  base::log::set_max_level(base::log::Level::Error);
  base::async::Runtime rt(base::async::Runtime::Options{4, 2});
  const auto path = write_lines(lines);
  std::vector<double> transport, baseline;
  for (int i = 0; i < runs; ++i) {
    baseline.push_back(run_baseline(rt, path, lines));
    transport.push_back(run_transport(rt, path, lines));
  }
  std::filesystem::remove(path);
  std::sort(transport.begin(), transport.end());
  std::sort(baseline.begin(), baseline.end());
  const double t = transport[transport.size() / 2];
  const double b = baseline[baseline.size() / 2];
  fmt::print("claude stream transport, {} lines of ~300 bytes, median of {} runs\n", lines, runs);
  fmt::print("  {:<40} {:>12.0f} lines/s\n", "transport (reader -> outbound queue)", t);
  fmt::print("  {:<40} {:>12.0f} lines/s\n", "baseline (parse + re-serialise)", b);
  bench::goal_ratio("claude stream lines/s vs parse + re-serialise", t, b, 0.5, bench::Better::Higher);
  return 0;
}
