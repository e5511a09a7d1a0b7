#pragma once
// Recording doubles of the router's neighbours: the agent runner, the outbound side and the
// seams of other subsystems.
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/event.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/claims.hpp"
#include "app_lib/companion_core/question_broker.hpp"
#include "app_lib/companion_core/message_router/context.hpp"

namespace router_fakes {

using Value = nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;
namespace mr = app_lib::companion_core::message_router;

inline std::string id_of(const Value& v) {
  if (v.is_object() && v.contains("execution_id") && v["execution_id"].is_string()) return v["execution_id"];
  return "?";
}

class FakeRunner : public cr::AgentRunner {
 public:
  std::vector<std::string> events;  // in order: "start>id", "start<id", "cancel>id", "pause>id", ...
  std::vector<Value> starts;
  // An execution id here holds its start or stop work until the event is set.
  std::map<std::string, std::shared_ptr<base::async::Event>> holds;
  std::vector<std::string> discards;
  bool stdin_result = true;
  std::vector<std::pair<std::string, std::string>> stdin_writes;
  bool answer_result = true;
  std::vector<Value> answers;
  int bridge_stops = 0;
  int opencode_stops = 0;
  bool stop_result = true;
  std::vector<std::pair<std::string, std::string>> stopped;
  std::vector<std::pair<std::string, bool>> checkpoints;
  std::vector<Value> native_controls;
  std::vector<Value> backfills;
  cr::RuntimeRegistry registry;
  cr::ParkedStarts parked;
  cr::ManagedEnvironment env;
  std::shared_ptr<app_lib::companion_core::question_broker::QuestionBroker> broker =
      app_lib::companion_core::question_broker::QuestionBroker::create();
  std::vector<std::string> active_table;
  std::map<std::string, std::string> routed;  // execution id -> the id its live runtime is recorded under
  std::optional<cr::NativeAttribution> attribution;
  std::set<std::string> cancelled;
  std::vector<std::pair<std::string, Value>> attribution_requests;
  std::vector<std::string> tracked;
  std::vector<std::pair<std::string, Value>> injected;  // relayed prompts without an execution
  bool inject_result = true;

  std::shared_ptr<base::async::Event> hold(const std::string& id) {
    auto e = std::make_shared<base::async::Event>();
    holds[id] = e;
    return e;
  }

  boost::asio::awaitable<void> held(std::string tag, std::string id) {
    events.push_back(tag + ">" + id);
    if (auto it = holds.find(id); it != holds.end()) {
      auto e = it->second;
      auto w = e->wait();
      co_await std::move(w);
    }
    events.push_back(tag + "<" + id);
  }

  boost::asio::awaitable<void> handle_execution_start(Value payload) override {
    starts.push_back(payload);
    auto h = held("start", id_of(payload));
    co_await std::move(h);
  }
  boost::asio::awaitable<bool> inject_or_queue(std::string session_id, Value content) override {
    injected.emplace_back(std::move(session_id), std::move(content));
    co_return inject_result;
  }
  boost::asio::awaitable<void> discard_prewarm_session(std::string id) override {
    discards.push_back(id);
    co_return;
  }
  boost::asio::awaitable<void> cancel_execution(Value data, bool pause) override {
    auto h = held(pause ? "pause" : "cancel", id_of(data));
    co_await std::move(h);
  }
  boost::asio::awaitable<bool> write_cli_stdin(std::string id, std::string message) override {
    stdin_writes.emplace_back(id, message);
    co_return stdin_result;
  }
  bool deliver_answer(const Value& data) override {
    answers.push_back(data);
    return answer_result;
  }
  boost::asio::awaitable<void> stop_managed_opencode_sessions() override {
    ++opencode_stops;
    co_return;
  }
  boost::asio::awaitable<bool> stop_runtime(std::string key, std::string entry, cr::SessionCloseReason) override {
    stopped.emplace_back(key, entry);
    co_return stop_result;
  }
  boost::asio::awaitable<void> stop_bridge() override {
    ++bridge_stops;
    co_return;
  }
  boost::asio::awaitable<void> shutdown_runners() override {
    events.push_back("shutdown_runners");
    co_return;
  }
  void start_background() override { events.push_back("start_background"); }
  boost::asio::awaitable<std::string> route_runtime_event(std::string execution_id) override {
    auto it = routed.find(execution_id);
    co_return it == routed.end() ? execution_id : it->second;
  }
  boost::asio::awaitable<std::optional<cr::NativeAttribution>> attribute_tool_call(std::string, std::string routed,
                                                                                   Value body) override {
    attribution_requests.emplace_back(routed, body);
    co_return attribution;
  }
  bool is_cancelled_execution(const std::string& id) override { return cancelled.contains(id); }
  boost::asio::awaitable<void> shutdown_registry() override {
    events.push_back("shutdown_registry");
    co_return;
  }
  std::shared_ptr<app_lib::companion_core::question_broker::QuestionBroker> question_broker() override {
    return broker;
  }
  std::vector<std::string> active_table_execution_ids() override { return active_table; }
  std::vector<std::string> tracked_execution_ids() override { return tracked; }
  std::shared_ptr<cr::StartTracking> tracking = std::make_shared<cr::StartTracking>();
  std::shared_ptr<cr::StartTracking> start_tracking() override { return tracking; }
  void checkpoint_then_release(std::string id, bool checkpoint, bool) override {
    checkpoints.emplace_back(id, checkpoint);
  }
  void handle_native_control(Value data) override { native_controls.push_back(data); }
  void start_backfill(Value data) override { backfills.push_back(data); }
  cr::RuntimeRegistry& runtime_registry() override { return registry; }
  cr::ParkedStarts& parked_starts() override { return parked; }
  cr::ManagedEnvironment& managed_environment() override { return env; }
  std::shared_ptr<cr::MemoryContext> clone_memory_context() const override { return nullptr; }
};

class RecordingOutbound : public mr::Outbound {
 public:
  std::vector<Value> frames;
  std::vector<Value> acks;
  boost::asio::awaitable<void> send_frame(Value frame) override {
    frames.push_back(std::move(frame));
    co_return;
  }
  void acknowledge_terminal(const Value& data) override { acks.push_back(data); }
};

class FakeWatch : public mr::WatchTask {
 public:
  void abort() override {}
};

class FakeNeighbours : public mr::Neighbours {
 public:
  std::vector<std::string> calls;  // "name" per call, in order
  std::vector<Value> data;         // the data of each call (or a summary)
  std::vector<mr::WatchSettings> watches;
  std::vector<std::string> watch_roots;
  std::vector<std::pair<std::string, std::string>> marks;
  int watcher_stops = 0;
  int direct_session_stops = 0;

  void record(std::string name, Value v) {
    calls.push_back(std::move(name));
    data.push_back(std::move(v));
  }
  void direct_session_start_or_send(std::string path, std::shared_ptr<cr::MemoryContext>, Value d,
                                    bool start) override {
    record(start ? "direct_session.start" : "direct_session.send", {{"path", path}, {"data", d}});
  }
  void direct_session_stop(std::string path, Value d) override { record("direct_session.stop", d); }
  void direct_session_approval_decision(std::string, Value d) override {
    record("direct_session.approval_decision", d);
  }
  void direct_session_watch(std::string, Value d) override { record("direct_session.watch", d); }
  void workspace_inspect(Value d) override { record("workspace.inspect", d); }
  void refresh_runtimes(std::string path, std::string opencode, bool force, bool auth,
                        std::optional<std::string> target) override {
    record("refresh", {{"path", path}, {"opencode", opencode}, {"force", force}, {"auth", auth},
                       {"target", target ? Value(*target) : Value()}});
  }
  void refine_task_one_shot(std::string program, std::string prompt, std::string, std::string request) override {
    record("refine", {{"program", program}, {"prompt", prompt}, {"request_id", request}});
  }
  void find_app_start(Value d) override { record("find_app_start", d); }
  boost::asio::awaitable<void> stop_watchers() override {
    ++watcher_stops;
    co_return;
  }
  boost::asio::awaitable<void> stop_direct_sessions() override {
    ++direct_session_stops;
    co_return;
  }
  std::shared_ptr<mr::WatchTask> run_project_watch(mr::WatchSettings settings, std::string root,
                                                   std::shared_ptr<mr::ViewedBranch>) override {
    watches.push_back(settings);
    watch_roots.push_back(root);
    return std::make_shared<FakeWatch>();
  }
  boost::asio::awaitable<void> presentation_delivery_failed(std::string p, std::string e, std::string r) override {
    record("presentation.delivery_failed", {{"presentation_id", p}, {"execution_id", e}, {"reason", r}});
    co_return;
  }
  void trace_checkpoint(const std::string& id, std::string_view mark) override { marks.emplace_back(id, mark); }
};

}  // namespace router_fakes
