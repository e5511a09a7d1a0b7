// The coding-app hand-off's files from disk: the queue file (whole, and its pending list alone),
// the tail of a Claude transcript that decides whether the desktop app holds a session, and the
// process lines the holder check reads. An accepted queue is written again and reads back to the
// same text.
#include <string>

#include "app_lib/companion_core/coding_app_handoff_queue.hpp"
#include "app_lib/companion_core/direct_session_claude_holder.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

namespace q = app_lib::companion_core::coding_app_handoff_queue;
namespace holder = app_lib::companion_core::direct_session_claude_holder;

bool all_text_valid(const q::HandoffQueue& queue) {
  for (const auto& key : queue.done) {
    if (!base::text::is_valid_utf8(key)) return false;
  }
  for (const auto& e : queue.pending) {
    if (!base::text::is_valid_utf8(e.key) || !base::text::is_valid_utf8(e.link)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (auto queue = q::read_queue(text)) {
    auto written = q::write_queue(*queue);
    if (written && all_text_valid(*queue)) {
      auto again = q::read_queue(*written);
      fuzz::check(again.has_value() && *again == *queue, "a queue does not read back");
      fuzz::check(q::write_queue(*again) == written, "a queue is written differently the second time");
    }
  }
  (void)q::read_pending_entries(text);
  (void)holder::last_prompt_entrypoint(text);
  auto rows = holder::parse_process_lines(text);
  (void)holder::match_holder(rows, "0b6f3c1e-59e4-4b6e-9d3a-2f7c1a8e4d10", rows.empty() ? 1 : rows.front().pid);
  return 0;
}
