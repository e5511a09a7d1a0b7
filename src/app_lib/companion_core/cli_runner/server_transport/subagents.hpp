#pragma once
// The sub-agent tree of one OpenCode runtime: the child sessions that descend from the runtime's
// root session, what each child is doing, and the builders that turn the server's session and
// message records into native sub-agent events on the runtime's event channel.
//
// Threading: one plain mutex (`OpenCodeChildTree::mutex`) guards every member. Functions that take
// a `OpenCodeChildTree&` expect the caller to hold it; they never wait or make a request. The
// asynchronous ones (reconcile_child_tree, load_child_tree, handle_child_event) take it in short
// sections and never across a request. Lock order: the runtime registry's lock, then this one.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

struct ChildState {
  std::string status = "running";
  std::optional<std::string> run_id;
};

// Text of child messages streamed but not yet fetched whole: per (child, message), the text of
// each part in arrival order.
struct StreamedChildMessage {
  std::string child_id;
  std::string message_id;
  std::vector<std::pair<std::string, std::string>> parts;  // part id -> text
  std::string text() const;
};

// Context figures of one child (used tokens of its last counted reply, its model's window).
struct ChildContext {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> window;
  std::string message_id;
  std::optional<std::pair<std::string, std::string>> model;
};

class OpenCodeChildTree {
 public:
  static constexpr std::size_t kMessageTableBound = 2048;
  static constexpr std::size_t kRoleCacheBound = 200;
  static constexpr std::size_t kPartCacheBound = 1000;
  static constexpr std::size_t kStreamedBound = 256;

  std::mutex mutex;
  std::map<std::string, std::string> child_parents;
  std::map<std::string, ChildState> child_states;
  std::set<std::string> paused;
  std::map<std::pair<std::string, std::string>, std::string> run_table;
  std::map<std::string, std::string> session_models;
  std::map<std::pair<std::string, std::string>, double> run_start_times;
  std::map<std::pair<std::string, std::string>, std::string> role_cache;
  std::map<std::pair<std::string, std::string>, std::string> part_types;
  std::map<std::string, std::string> child_parent_executions;
  std::deque<StreamedChildMessage> streamed;
  // Context usage: the server's model windows ("provider/model" -> tokens) and each child's figures.
  std::map<std::pair<std::string, std::string>, std::uint64_t> model_windows;
  std::map<std::string, ChildContext> contexts;
};

namespace subagents {

// The native event contract keys, added to `event` in place.
void native_event_contract_json(Value& event, const std::optional<std::string>& run_id, std::string_view source,
                                bool run_started, const std::optional<std::string>& model);

std::optional<std::string> message_run_id(const Value& info);
std::optional<Value> register_child_session(OpenCodeChildTree& tree, const std::string& root, const Value& record);
void record_child_message(OpenCodeChildTree& tree, const std::string& session_id, const Value& info);
void attach_event_contract(OpenCodeChildTree& tree, Value& event, const std::string& session_id,
                           const std::string& message_id);
void emit_child_event(OpenCodeChildTree& tree, const EventSender& sender, Value event);
std::optional<Value> final_child_message(const Value& info, const Value& parts);
std::vector<Value> child_completion_events(const std::string& child, const std::string& parent, const Value& messages,
                                           const Value& status_entry, bool paused);
// Replaces (full part text) or appends (delta) the text of one streamed part; the message's text
// so far.
std::optional<std::string> accumulate_child_text(OpenCodeChildTree& tree, const std::string& child,
                                                 const std::string& message_id, const std::string& part_id,
                                                 const std::string& text, bool delta);
void remove_native_child(OpenCodeChildTree& tree, const std::string& child, const std::string& message_id);
// Takes the child's streamed messages out, oldest first, as transcript values.
std::vector<Value> drain_child_messages(OpenCodeChildTree& tree, const std::string& child);

// Context usage of children: figures from one message, from a fetched history, after a compaction,
// and after new model windows; each sends a context_usage event when a known child's figures change.
void report_child_context_for_message(OpenCodeChildTree& tree, const EventSender& sender, const std::string& child,
                                      const Value& info);
void report_child_context_for_history(OpenCodeChildTree& tree, const EventSender& sender, const std::string& child,
                                      const Value& messages);
void report_child_context_after_compaction(OpenCodeChildTree& tree, const EventSender& sender,
                                           const std::string& child);
void apply_context_windows(OpenCodeChildTree& tree, const EventSender& sender,
                           const std::map<std::pair<std::string, std::string>, std::uint64_t>& windows);

// Under the lock: the session of a child's question (or permission) event.
std::optional<std::string> child_question_session(OpenCodeChildTree& tree, const Value& event);
// Under the lock: the run of the tool call that raised the event.
std::optional<std::string> tool_message_run_id(OpenCodeChildTree& tree, const Value& event);
// Under the lock: the execution a child's events belong to (the first candidate recorded).
std::string execution_for_native_child(OpenCodeChildTree& tree, const std::string& native_id,
                                       const std::string& candidate);

// The children walk and the status reconciliation of a connection.
Task<void> reconcile_child_tree(ServerAccess access, std::string root, std::shared_ptr<OpenCodeChildTree> tree,
                                EventSender sender);
// Refreshes the tree from the server and checks that `native_id` descends from `parent_id`.
Task<Done> load_child_tree(std::shared_ptr<HandleCore> core, std::string native_id, std::string parent_id);
// The first stop of every parsed stream event except permission requests; true when consumed.
Task<bool> handle_child_event(Value event, ServerAccess access, std::string root,
                              std::shared_ptr<OpenCodeChildTree> tree, EventSender sender);

// Controls of one child (after proving against the server that it still has the recorded
// parent): an interrupt (POST abort; the child enters the paused set) or a prompt (POST
// prompt_async; a request id becomes the message id "msg_korvel_" + 32 hex digits). Success is
// {"status": "accepted"} (and `native_run_id` for a prompt with a request id).
Task<std::expected<Value, std::string>> control_child(std::shared_ptr<HandleCore> core, Value body,
                                                      std::optional<std::string> request_id, std::string child,
                                                      std::string suffix, bool interrupt);
Task<std::expected<Value, std::string>> interrupt_child(std::shared_ptr<HandleCore> core, std::string child);
Task<std::expected<Value, std::string>> send_child_prompt(Value parts, std::shared_ptr<HandleCore> core,
                                                          std::string child, std::optional<std::string> request_id);
Task<std::expected<Value, std::string>> send_child_text(std::shared_ptr<HandleCore> core, std::string child,
                                                        std::string text, std::optional<std::string> request_id);

}  // namespace subagents

}  // namespace app_lib::companion_core::cli_runner::server_transport
