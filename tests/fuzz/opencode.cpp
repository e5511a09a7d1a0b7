// An OpenCode server's event stream: split into blocks as the stream task splits it (the input cut
// into chunks at points its first byte picks), each block handled as the root session's event
// (raw, and re-serialised after the context-window tracking), and every session event that comes
// out converted into the common stream events as the session reader converts it. The first block
// is also read as the server's model catalogue.
#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/sse.hpp"
#include "base/async/channel.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "base/net/sse.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

namespace st = app_lib::companion_core::cli_runner::server_transport;
using Value = nlohmann::json;

std::string data_of(std::string_view block) {
  std::string data;
  const auto lines = base::net::sse_data_lines(block);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) data += '\n';
    data.append(lines[i]);
  }
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream = fuzz::text(data + 1, size - 1);
  base::async::TestLoop loop;
  auto events = base::async::make_unbounded_channel<Value>(loop.executor());
  st::EventTables tables;
  std::atomic<bool> stop_step{false};
  std::atomic<bool> stream_stop{false};
  st::EventSender sender(events);
  const std::string session = "ses";
  st::context_capacity::ContextWindowTable windows;

  base::net::SseBlockSplitter splitter;  // the stream task's own limit
  bool first = true;
  for (std::string_view piece : fuzz::chunks(stream, stream.substr(std::min<std::size_t>(data[0], stream.size())))) {
    std::vector<std::string> blocks;
    const bool fed = splitter.feed(piece, blocks).has_value();
    for (const std::string& raw : blocks) {
      const std::string text = base::text::decode_utf8_lossy(raw);
      auto parsed = base::json::parse(data_of(text));
      Value event = parsed ? std::move(*parsed) : Value();
      if (first) {
        windows = st::context_capacity::parse_context_windows(event);
        first = false;
      }
      if (!parsed) {
        st::sse::handle_event(text, session, tables, stop_step, stream_stop, sender);
      } else {
        st::context_capacity::track_context_window(windows, event, session);
        fuzz::check(windows.message_windows.size() <= 500, "the message windows outgrew their cap");
        st::sse::handle_event("data: " + event.dump(-1, ' ', false, Value::error_handler_t::replace), session, tables,
                              stop_step, stream_stop, sender);
      }
      (void)st::event_error_text(event);
    }
    if (!fed) break;
  }
  st::sse::snapshots::flush_text_snapshots(tables, session, sender);
  while (events->try_receive([](boost::system::error_code, Value event) {
    for (const Value& converted : st::convert_event(event)) (void)base::json::dump(converted);
  })) {
  }
  {
    std::lock_guard lock(tables.roles_mutex);
    fuzz::check(tables.message_roles.size() <= st::sse::kMaxRoles, "message roles outgrew their cap");
  }
  return 0;
}
