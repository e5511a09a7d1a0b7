// Time of the Codex agent-message text steps on long messages: the collapse of a stuttered opening
// (run on every finished agent message) and the merge of a streamed delta into its buffer. Both run
// on the turn loop, the runtime's only reader, so their time is time in which no approval,
// question or interrupt is read. Anchor in the same program: a plain scan of the same text (split
// at white space, each word hashed). Goal: 64 KB of text in under 5 ms for each step.
//
//   bench_codex_message_text_bench [runs (default 15)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"
#include "goal.hpp"

namespace {

namespace ct = app_lib::companion_core::cli_runner::codex_transport;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 64 * 1024;

volatile std::size_t sink = 0;

// Median milliseconds of `runs` calls.
double median_ms(int runs, const std::function<std::size_t()>& step) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    sink = sink + step();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The anchor: every word of the text found and hashed once.
std::size_t plain_scan(std::string_view text) {
  std::size_t h = 0;
  std::size_t b = 0;
  while (b < text.size()) {
    while (b < text.size() && (text[b] == ' ' || text[b] == '\n')) ++b;
    std::size_t e = b;
    while (e < text.size() && text[e] != ' ' && text[e] != '\n') ++e;
    if (e > b) h ^= std::hash<std::string_view>{}(text.substr(b, e - b)) + (h << 6);
    b = e;
  }
  return h;
}

// The first word repeated without a sentence end, as in a long run of table cells.
std::string bars() {
  std::string s;
  while (s.size() + 2 <= kSize) s += "| ";
  return s;
}

// A markdown table of short rows.
std::string table() {
  std::string s = "| file | lines | owner |\n|---|---|---|\n";
  for (int row = 0; s.size() < kSize; ++row) s += fmt::format("| src/part_{}.cpp | {} | team {} |\n", row, row * 7, row % 5);
  return s;
}

// Prose with a stuttered opening.
std::string prose() {
  std::string s = "I'll I'll check I'll check the logs ";
  for (int n = 0; s.size() < kSize; ++n) s += fmt::format("and then line {} of the report, which reads well; ", n);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  struct Text {
    const char* name;
    std::string text;
  } texts[] = {{"64 KB of \"| \"", bars()}, {"64 KB markdown table", table()}, {"64 KB prose, stuttered opening", prose()}};
  for (const auto& [name, text] : texts) {
    const double program = median_ms(runs, [&] { return ct::collapse_repeated_prefix(text).size(); });
    const double anchor = median_ms(runs, [&] { return plain_scan(text); });
    bench::result(fmt::format("collapse, {} (ms)", name), program, "ms");
    bench::result(fmt::format("plain scan, {} (ms)", name), anchor, "ms");
    bench::goal_limit(fmt::format("collapse of {} (ms)", name), program, anchor, 5.0);
  }
  // The merge's worst case: the delta's head ends the buffer at every length but holds no white
  // space, 32 KB + 32 KB.
  const std::string accumulated(kSize / 2, 'a');
  const std::string delta = std::string(kSize / 2 - 1, 'a') + "b";
  const double program = median_ms(runs, [&] { return ct::merge_agent_message_delta(accumulated, delta).size(); });
  const double anchor = median_ms(runs, [&] { return plain_scan(accumulated) ^ plain_scan(delta); });
  bench::result("merge, 32 KB + 32 KB without an overlap (ms)", program, "ms");
  bench::result("plain scan, 32 KB + 32 KB (ms)", anchor, "ms");
  bench::goal_limit("merge of 32 KB + 32 KB (ms)", program, anchor, 5.0);
  return 0;
}
