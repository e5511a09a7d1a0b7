// What direct sessions read from their peers, one input line at a time: each line as an OpenCode
// event (server-sent block and JSON, classified for two threads, and the status, message-list and
// model readers), as a Claude stream line and transcript entry (with the background-task table),
// and as a Codex notification's parameters and item (delta text, approval fields, progress).
#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/direct_session_claude_transcript.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"
#include "app_lib/companion_core/direct_session_opencode_events.hpp"
#include "app_lib/companion_core/direct_session_opencode_guard.hpp"
#include "app_lib/companion_core/direct_session_opencode_model.hpp"
#include "app_lib/companion_core/direct_session_progress.hpp"
#include "app_lib/companion_core/direct_session_pump.hpp"
#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cc = app_lib::companion_core;
using Value = nlohmann::json;

void check_label(const cc::direct_session_progress::ProgressLabel& label) {
  fuzz::check(base::text::char_count(label.text) <= 121, "a progress label grew past 120 characters and the ellipsis");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = base::text::decode_utf8_lossy(fuzz::text(data, size));
  cc::direct_session_claude_transcript::TranscriptMapState state;
  cc::direct_session_claude_pump::TaskTable tasks;
  const auto now = std::chrono::steady_clock::time_point{};
  for (const auto& event : cc::direct_session_claude_observe::read_transcript_lines(state, text, now))
    if (event.label) check_label(*event.label);
  (void)cc::direct_session_claude_transcript::has_conversation_entry(text);
  (void)cc::direct_session_opencode_model::parse_model_line(text);
  const std::string block_data = cc::direct_session_opencode_events::event_data(text);

  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    const auto line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto parsed = base::json::parse(line);
    if (parsed) {
      const Value& v = *parsed;
      for (const char* thread : {"t1", ""}) {
        auto cls = cc::direct_session_opencode_events::classify_event(v, thread);
        if (cls.label) check_label(*cls.label);
        (void)cc::direct_session_opencode::status_is_busy(v, thread);
      }
      (void)cc::direct_session_opencode_guard::holds_session(v, 1'700'000'000'000);
      (void)cc::direct_session_opencode_model::requested_model(v);
      auto stream_line = cc::direct_session_claude_pump::classify_line(v);
      for (const auto& label : stream_line.labels) check_label(label);
      cc::direct_session_claude_pump::apply_task_event(tasks, v);
      fuzz::check(cc::direct_session_claude_pump::count_holding_tasks(tasks) <= tasks.size(),
                  "more holding tasks than tasks");
      (void)cc::direct_session_pump::delta_text(v);
      (void)cc::direct_session_pump::field_text(v, "input");
      // A thread/read reply: each turn is reported once, whatever the reply holds.
      {
        const auto turns = cc::direct_session_pump::thread_turns(v);
        fuzz::check(turns.is_array(), "turns not an array");
        std::set<std::string> known, running;
        bool primed = true;
        (void)cc::direct_session_pump::turn_events(turns, known, running, primed);
        fuzz::check(cc::direct_session_pump::turn_events(turns, known, running, primed).empty(),
                    "a turn reported twice");
        (void)cc::direct_session_pump::last_turn_outcome(turns);
        if (auto label = cc::direct_session_pump::running_turn_progress(turns)) check_label(*label);
      }
      if (auto label = cc::direct_session_progress::codex_item_progress(v)) check_label(*label);
      if (v.is_object() && v.contains("name") && v["name"].is_string())
        check_label(cc::direct_session_progress::progress_label(v["name"].get<std::string>(), v.value("input", Value())));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  (void)base::json::parse(block_data);
  return 0;
}
