// Reply bodies of an OpenCode server as the sub-agent tree reads them when it reconciles: the
// input is cut at "\n--\n" into bodies: the root session's children list, the session status
// map, then one message list per known child (in the order the tree knows them). Each is read as
// JSON whatever its status, children are registered below the root, and each child's messages
// become its completion events and context usage. Every body's excerpt is at most 4 KiB of UTF-8;
// the tree's caches stay within their bounds.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"
#include "base/async/channel.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

namespace st = app_lib::companion_core::cli_runner::server_transport;
namespace sa = st::subagents;
using Value = nlohmann::json;

Value body_of(std::string_view body) {
  const std::string excerpt = st::body_excerpt(body);
  fuzz::check(excerpt.size() <= 4096 && base::text::is_valid_utf8(excerpt), "a body excerpt too long or not UTF-8");
  auto parsed = base::json::parse(body);
  return parsed ? std::move(*parsed) : Value();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bodies = fuzz::split(fuzz::text(data, size), "\n--\n");
  base::async::TestLoop loop;
  auto events = base::async::make_unbounded_channel<Value>(loop.executor());
  st::EventSender sender(events);
  st::OpenCodeChildTree tree;
  const std::string root = "ses_root";

  const Value children = body_of(bodies[0]);
  if (children.is_array()) {
    std::lock_guard lock(tree.mutex);
    for (const auto& element : children) {
      if (tree.child_parents.size() >= 64) break;
      if (auto started = sa::register_child_session(tree, root, element)) sender.send(std::move(*started));
    }
  }
  const Value statuses = bodies.size() > 1 ? body_of(bodies[1]) : Value();
  std::size_t next = 2;
  std::map<std::string, std::string> known;
  {
    std::lock_guard lock(tree.mutex);
    known = tree.child_parents;
  }
  for (const auto& [child, parent] : known) {
    if (next >= bodies.size()) break;
    const Value messages = body_of(bodies[next++]);
    if (!messages.is_array()) continue;
    const bool paused = false;
    {
      std::lock_guard lock(tree.mutex);
      for (const auto& m : messages) {
        const Value info = m.is_object() && m.contains("info") ? m["info"] : Value();
        sa::record_child_message(tree, child, info);
        if (m.is_object() && m.contains("parts")) (void)sa::final_child_message(info, m["parts"]);
      }
    }
    const Value status = statuses.is_object() && statuses.contains(child) ? statuses[child] : Value();
    auto completions = sa::child_completion_events(child, parent, messages, status, paused);
    std::lock_guard lock(tree.mutex);
    for (auto& event : completions) sa::emit_child_event(tree, sender, std::move(event));
    sa::report_child_context_for_history(tree, sender, child, messages);
  }
  for (std::size_t i = next; i < bodies.size(); ++i) (void)body_of(bodies[i]);
  {
    std::lock_guard lock(tree.mutex);
    fuzz::check(tree.run_table.size() <= st::OpenCodeChildTree::kMessageTableBound &&
                    tree.role_cache.size() <= st::OpenCodeChildTree::kRoleCacheBound &&
                    tree.streamed.size() <= st::OpenCodeChildTree::kStreamedBound,
                "a child tree table outgrew its bound");
  }
  while (events->try_receive([](boost::system::error_code, Value event) {
    for (const Value& converted : st::convert_event(event)) (void)base::json::dump(converted);
  })) {
  }
  return 0;
}
