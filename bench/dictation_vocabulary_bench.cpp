// Time of the vocabulary correction of one transcript (run on every transcript event sent to the
// web UI) and of one save of the dictation history (run on every history change, under the
// history's lock). Anchor in the same program: a plain scan of the same text (split at white
// space, each word hashed). Goals: a 6,000-character text against 200 words in under 1 ms; a
// history save (three records of 6,000 characters) in under 5 ms.
//
//   bench_dictation_vocabulary_bench [runs (default 31)]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "app_lib/dictation_anywhere/history.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "goal.hpp"

namespace {

namespace dv = app_lib::dictation_vocabulary;
namespace da = app_lib::dictation_anywhere;
using Clock = std::chrono::steady_clock;

volatile std::size_t sink = 0;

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

std::size_t plain_scan(std::string_view text) {
  std::size_t h = 0;
  std::size_t b = 0;
  while (b < text.size()) {
    while (b < text.size() && text[b] == ' ') ++b;
    std::size_t e = b;
    while (e < text.size() && text[e] != ' ') ++e;
    if (e > b) h ^= std::hash<std::string_view>{}(text.substr(b, e - b)) + (h << 6);
    b = e;
  }
  return h;
}

// 200 words, each with two heard-as spellings (one of them an ordinary word with a context).
std::vector<dv::VocabularyWord> words() {
  std::vector<dv::VocabularyWord> out;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    out.push_back({"Term" + n + "X", false, {{"term " + n + " ex", false, {}}, {"turn" + n, true, {{"the", "file"}}}}});
  }
  return out;
}

// Ordinary dictation with a vocabulary phrase now and then.
std::string transcript() {
  std::string s;
  int i = 0;
  while (s.size() < 6000) {
    s += "so we open the file and then ";
    s += (i % 3 == 0) ? "term " + std::to_string(i % 200) + " ex " : "github's main branch. ";
    s += (i % 5 == 0) ? "the turn" + std::to_string(i % 200) + " file. " : "";
    ++i;
  }
  s.resize(6000);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  const auto matcher = dv::matcher::build_matcher(dv::built_in::built_in_words(dv::normalize(words())));
  const std::string text = transcript();
  const double anchor = median_ms(runs, [&] { return plain_scan(text); });
  const double correct = median_ms(runs, [&] {
    auto applied = dv::matcher::apply(matcher, text, true);
    return applied ? applied->replacements : 0;
  });
  bench::result("vocabulary correction, 6000 characters, 200 words (ms)", correct, "ms");
  bench::goal_limit("vocabulary correction of a 6000-character transcript (ms)", correct, anchor, 1.0);

  char pattern[] = "/tmp/korvel-history-bench-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (folder == nullptr) return 1;
  std::vector<da::Record> records(3);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].id = "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(i);
    records[i].raw = text;
    records[i].enhanced = text;
  }
  const double save = median_ms(runs, [&] { return da::history::save_history(folder, records).has_value() ? 1u : 0u; });
  std::filesystem::remove_all(folder);
  bench::result("history save, three records (ms)", save, "ms");
  bench::goal_limit("history save (ms)", save, anchor, 5.0);
  return 0;
}
