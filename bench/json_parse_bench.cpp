// The positioned JSON parse (base::json::Document::parse, which keeps every value's offsets for
// the reader's messages) against nlohmann's parse of the same text into its generic value.
// Two lines: a 100 KB structure-heavy one (small objects, short keys, numbers, nesting) and a
// 1 KB line shaped like an agent's stream event.
//
//   bench_json_parse_bench [rounds (default 31)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/read.hpp"
#include "goal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// About `bytes` of compact JSON: an array of small records of every JSON type.
std::string structure_heavy(std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":{},"name":"item-{}","kind":"{}","pos":{{"x":{}.5,"y":-{},"z":[{},{},{}]}},"ok":{},"note":null,)"
        R"("tags":["t{}","u",""],"meta":{{"a":{{"b":{{"c":[]}}}},"n":-{}.25e-3,"s":"x\"y\\n"}}}})",
        i, i, i % 3 == 0 ? "file" : "dir", i % 97, i % 13, i, i + 1, i + 2, i % 2 == 0 ? "true" : "false", i % 7,
        i % 1000);
  }
  out += ']';
  return out;
}

// A stream line of about 1 KB: an assistant message with text and a tool call.
std::string stream_line() {
  std::string text(420, 'w');
  for (std::size_t k = 7; k < text.size(); k += 8) text[k] = ' ';
  return fmt::format(
      R"({{"type":"assistant","message":{{"id":"msg_01XyZ","type":"message","role":"assistant","model":"model-large-4",)"
      R"("content":[{{"type":"text","text":"{}"}},{{"type":"tool_use","id":"toolu_01AbC","name":"Read",)"
      R"("input":{{"file_path":"/home/user/project/src/main.cpp","offset":120,"limit":80}}}}],"stop_reason":null,)"
      R"("stop_sequence":null,"usage":{{"input_tokens":1234,"cache_creation_input_tokens":0,"cache_read_input_tokens":56789,)"
      R"("output_tokens":321,"service_tier":"standard"}}}},"parent_tool_use_id":null,)"
      R"("session_id":"5b1f6c7e-2a43-4d8e-9f10-7c2b3a4d5e6f","uuid":"0f9e8d7c-6b5a-4938-8271-605f4e3d2c1b"}})",
      text);
}

// Median over `rounds` of the time per parse, each round `per_round` parses.
template <class F>
double median_us(F&& parse, int rounds, int per_round) {
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    const auto began = Clock::now();
    for (int k = 0; k < per_round; ++k) parse();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count() / per_round);
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void compare(const char* name, const std::string& text, int rounds, int per_round, double bound) {
  auto checked = base::json::Document::parse(text);
  if (!checked) {
    std::fprintf(stderr, "%s does not parse: %s\n", name, checked.error().c_str());
    std::exit(1);
  }
  std::size_t sink = 0;
  // Interleaved, so both see the same machine load.
  std::vector<double> ours, theirs;
  for (int pass = 0; pass < 3; ++pass) {
    theirs.push_back(median_us([&] { sink += nlohmann::json::parse(text).size(); }, rounds, per_round));
    ours.push_back(median_us([&] { sink += (*base::json::Document::parse(text))->root().size(); }, rounds, per_round));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf("%s: %zu bytes, Document::parse %.2f us, nlohmann %.2f us (check %zu)\n", name, text.size(), ours[1],
              theirs[1], sink);
  bench::result(fmt::format("Document::parse, {} (us)", name), ours[1], "us");
  bench::result(fmt::format("nlohmann parse, {} (us)", name), theirs[1], "us");
  bench::goal_ratio(fmt::format("Document::parse vs nlohmann, {} (time)", name), ours[1], theirs[1], bound,
                    bench::Better::Lower);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  compare("100 KB structure-heavy line", structure_heavy(100 * 1024), rounds, 20, 1.5);
  compare("1 KB stream line", stream_line(), rounds, 2000, 1.0);
  return 0;
}
