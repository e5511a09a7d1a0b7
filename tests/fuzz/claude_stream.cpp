// A Claude Code child's standard output: the line reader (over a real pipe, with a small line cap
// so over-long lines are met), then each line as the stream reader takes it: parsed, classified,
// counted into the runtime's metadata and context usage, and converted into the frames and
// partial events that are forwarded. Texts kept stay bounded by the input.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/claude_stream_lines.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader_lines.hpp"
#include "app_lib/companion_core/cli_runner/stream_event_identity.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "base/process/pipe.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cr = app_lib::companion_core::cli_runner;
namespace lines = cr::stdout_reader;
namespace sei = cr::stream_event_identity;
using Value = nlohmann::json;

constexpr std::size_t kMaxLine = 512;

// The lines the reader hands the stream reader, read from a pipe that holds the whole input.
std::vector<std::string> read_lines(std::string_view input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fuzz::fail("pipe");
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  for (std::size_t done = 0; done < input.size();) {
    ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) fuzz::fail("write to the pipe");
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  base::async::TestLoop loop;
  cr::ClaudeLineReader reader(std::make_unique<base::process::PipeReader>(fds[0]), kMaxLine);
  auto reading = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto next = reader.next_line("fuzz");
      auto line = co_await std::move(next);
      if (!line) break;
      out.push_back(std::move(*line));
    }
    co_return out;
  };
  return loop.run(reading());
}

void handle(const Value& line, Value& metadata, sei::StreamTextState& stream, lines::ContextUsageTracker& usage,
            cr::lifecycle::TurnCapture& capture, std::string& turn_text) {
  (void)lines::result_error_kind(line, lines::message_text(line));
  (void)lines::tool_rejection_warning(line);
  (void)lines::replayed_user_uuid(line);
  if (line.is_object()) {
    if (auto message = line.find("message"); message != line.end() && message->is_object())
      if (auto content = message->find("content"); content != message->end()) (void)lines::has_visible_text(*content);
  }
  lines::note_compact_capability(metadata, line);
  (void)lines::idle_compaction_outcome(metadata, line);
  lines::track_turn_notifications(metadata, line);
  (void)lines::is_unsolicited_output(line, {.idle_unclaimed_not_prewarm = true, .notifications_pending = true});
  (void)lines::observe_context_usage(usage, "e1", line);
  Value result_usage = lines::normalize_usage(line.is_object() && line.contains("usage") ? &line["usage"] : nullptr);
  (void)lines::result_model(usage.model, line);
  lines::add_context_usage(usage, line, result_usage);

  if (auto partial = sei::accumulate_stream_text(stream, line)) (void)base::json::dump(*partial);
  (void)base::json::dump(sei::stamp_assistant_identity(stream, line));
  (void)cr::lifecycle::capture_turn_event(capture, line);
  cr::lifecycle::collect_turn_text(turn_text, line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string_view input = fuzz::text(data, size);
  Value metadata = Value::object();
  sei::StreamTextState stream;
  lines::ContextUsageTracker usage;
  cr::lifecycle::TurnCapture capture;
  capture.armed = true;
  capture.limit = 64;
  std::string turn_text;
  for (const std::string& line : read_lines(input)) {
    // At most the cap in bytes read; a byte that is not UTF-8 becomes U+FFFD (three bytes).
    fuzz::check(line.size() <= 3 * kMaxLine && base::text::is_valid_utf8(line), "the line reader let a bad line through");
    if (base::text::trim_white_space(line).empty()) continue;
    auto parsed = base::json::parse(line);
    if (!parsed) continue;
    handle(*parsed, metadata, stream, usage, capture, turn_text);
    fuzz::check(stream.text.size() <= size * 3, "streamed text outgrew the input");
  }
  fuzz::check(capture.text.size() <= 64 * 4, "the capture kept more than its limit");
  fuzz::check(turn_text.size() <= size * 3, "the turn's text outgrew the input");
  return 0;
}
