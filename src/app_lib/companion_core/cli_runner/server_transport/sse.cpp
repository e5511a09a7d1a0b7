#include "base/async/event.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/sse.hpp"

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/net/sse.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

namespace {

using namespace std::chrono_literals;

const Value* field(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
std::string text_of(const Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }
bool is_blank(std::string_view text) { return base::text::trim_white_space(text).empty(); }

void send_logged(const EventSender& sender, Value event, const std::string& session_id, std::string_view target) {
  if (!sender.send(std::move(event))) base::log::debug(target, "SSE event channel closed for session {}", session_id);
}

}  // namespace

// --- context windows ---

namespace context_capacity {

Value model_ref(const std::string& provider, const std::string& model) {
  return Value{{"providerID", provider}, {"modelID", model}};
}

ContextWindowTable parse_context_windows(const Value& catalogue) {
  ContextWindowTable table;
  const Value* all = field(catalogue, "all");
  if (!all || !all->is_array()) return table;
  for (const auto& provider : *all) {
    const Value* id = field(provider, "id");
    const Value* models = field(provider, "models");
    if (!id || !id->is_string() || !models || !models->is_object()) continue;
    for (auto it = models->begin(); it != models->end(); ++it) {
      const Value* limit = field(it.value(), "limit");
      const Value* context = limit ? field(*limit, "context") : nullptr;
      if (!context || !context->is_number_integer()) continue;
      if (context->is_number_unsigned() ? context->get<std::uint64_t>() == 0 : context->get<std::int64_t>() <= 0)
        continue;
      table.model_windows[{id->get<std::string>(), it.key()}] = context->get<std::uint64_t>();
    }
  }
  return table;
}

void track_context_window(ContextWindowTable& table, Value& event, const std::string& root) {
  if (!event.is_object()) return;
  auto props_it = event.find("properties");
  if (props_it == event.end() || !props_it->is_object()) return;
  Value& props = *props_it;
  const Value* info = field(props, "info");
  if (!info) info = field(props, "message");
  if (info && info->is_object() && text_of(field(*info, "sessionID")) == root && field(*info, "sessionID") &&
      field(*info, "sessionID")->is_string() && text_of(field(*info, "role")) == "assistant") {
    const std::string provider = text_of(field(*info, "providerID"));
    const std::string model = text_of(field(*info, "modelID"));
    if (!provider.empty() && !model.empty()) {
      table.current_model = model_ref(provider, model);
    } else {
      table.current_model.reset();
    }
    auto window = table.model_windows.find({provider, model});
    const Value* id = field(*info, "id");
    if (window != table.model_windows.end() && id && id->is_string()) {
      if (table.message_windows.size() >= 500) table.message_windows.clear();
      table.message_windows[id->get<std::string>()] = window->second;
    }
  }
  auto part_it = props.find("part");
  if (part_it != props.end() && part_it->is_object()) {
    Value& part = *part_it;
    const Value* sid = field(part, "sessionID");
    if (sid && sid->is_string() && *sid == root && text_of(field(part, "type")) == "step-finish") {
      const Value* mid = field(part, "messageID");
      Value window = nullptr;
      if (mid && mid->is_string()) {
        auto found = table.message_windows.find(mid->get<std::string>());
        if (found != table.message_windows.end()) window = found->second;
      }
      part["context_window_max"] = window;
    }
  }
}

}  // namespace context_capacity

// --- event handling ---

namespace sse {

bool is_task_notice_part(const Value& part) {
  const Value* synthetic = field(part, "synthetic");
  const Value* text = field(part, "text");
  return synthetic && synthetic->is_boolean() && synthetic->get<bool>() && text && text->is_string() &&
         text->get_ref<const std::string&>().starts_with("<task id=\"");
}

std::optional<std::string> latest_user_message_before(const std::map<std::string, std::string>& roles,
                                                      const std::string& message_id) {
  std::optional<std::string> best;
  for (const auto& [id, role] : roles) {
    if (id >= message_id) break;
    if (role == "user") best = id;
  }
  return best;
}

namespace {

bool is_json_text_object(std::string_view text) {
  auto t = base::text::trim_white_space(text);
  if (t.size() < 8 || t.back() != '}') return false;
  return t.starts_with("{\"text\":") || t.starts_with("{'text':");
}

void track_roles(const Value& props, EventTables& tables, std::atomic<bool>& stop_step_seen,
                 const EventSender& sender) {
  const Value* info_p = field(props, "info");
  if (!info_p) info_p = field(props, "message");
  const Value info = info_p ? *info_p : Value::object();
  const std::string id = text_of(field(info, "id"));
  const std::string role = text_of(field(info, "role"));
  const std::string parent = text_of(field(info, "parentID"));
  if (id.empty() || role.empty()) return;
  std::lock_guard lock(tables.roles_mutex);
  auto& roles = tables.message_roles;
  if (roles.size() >= kMaxRoles) roles.erase(roles.begin());
  const bool was_known = roles.contains(id);
  if (!was_known) roles[id] = role;
  if (was_known || role != "assistant" || parent.empty()) return;
  auto parent_role = roles.find(parent);
  if (parent_role != roles.end() && parent_role->second == "task_notice") {
    if (auto input = latest_user_message_before(roles, parent)) {
      sender.send(Value{{"type", "__native_input_taken"}, {"input_id", *input}});
    }
    stop_step_seen.store(false);
    sender.send(Value{{"type", "__native_notice_turn"}});
  } else {
    sender.send(Value{{"type", "__native_input_taken"}, {"input_id", parent}});
  }
}

void handle_text_part(const Value& part, EventTables& tables, const std::string& session_id,
                      const EventSender& sender) {
  std::string message_id = text_of(field(part, "messageID"));
  if (message_id.empty()) message_id = text_of(field(part, "message_id"));
  if (is_task_notice_part(part)) {
    if (!message_id.empty()) {
      std::lock_guard lock(tables.roles_mutex);
      tables.message_roles[message_id] = "task_notice";
    }
    return;
  }
  std::string role = text_of(field(part, "role"));
  if (role.empty() && !message_id.empty()) {
    std::lock_guard lock(tables.roles_mutex);
    auto it = tables.message_roles.find(message_id);
    if (it != tables.message_roles.end()) role = it->second;
  }
  if (role == "user") return;
  const std::string text = text_of(field(part, "text"));
  if (is_json_text_object(text)) return;
  const std::string part_id = text_of(field(part, "id"));
  if (!part_id.empty()) {
    {
      std::lock_guard lock(tables.snapshots_mutex);
      tables.text_snapshots[part_id] = text;
    }
    snapshots::stream_text_snapshot(part_id, text, tables, session_id, sender);
  }
  const Value* time = field(part, "time");
  if (time && field(*time, "end")) snapshots::finish_text_part(part_id, tables, session_id, sender);
}

// The server announces a text part empty and then streams it as "message.part.delta" events
// before its final update: a text delta extends the snapshot of a part already announced here
// (never a user's part, which gets no snapshot, nor one already finished or flushed).
void handle_text_delta(const Value& props, EventTables& tables, const std::string& session_id,
                       const EventSender& sender) {
  if (text_of(field(props, "field")) != "text") return;
  const std::string part_id = text_of(field(props, "partID"));
  const Value* delta = field(props, "delta");
  if (part_id.empty() || delta == nullptr || !delta->is_string()) return;
  std::string text;
  {
    std::lock_guard lock(tables.snapshots_mutex);
    auto it = tables.text_snapshots.find(part_id);
    if (it == tables.text_snapshots.end()) return;
    it->second += delta->get_ref<const std::string&>();
    text = it->second;
  }
  snapshots::stream_text_snapshot(part_id, text, tables, session_id, sender);
}

void handle_part(const Value& props, EventTables& tables, std::atomic<bool>& stop_step_seen,
                 const std::string& session_id, const EventSender& sender) {
  const Value* part_p = field(props, "part");
  const Value part = part_p ? *part_p : Value::object();
  const Value* type_p = field(part, "type");
  if (!type_p || !type_p->is_string()) return;
  const std::string& type = type_p->get_ref<const std::string&>();
  auto stream_event = [&](std::string_view t) {
    return Value{{"type", t}, {"sessionID", session_id}, {"part", part}};
  };
  if (type == "text") {
    handle_text_part(part, tables, session_id, sender);
  } else if (type == "reasoning") {
    sender.send(Value{{"type", "__turn_activity"}});
    snapshots::flush_text_snapshots(tables, session_id, sender);
  } else if (type == "tool" || type == "tool-use") {
    sender.send(Value{{"type", "__turn_activity"}});
    snapshots::flush_text_snapshots(tables, session_id, sender);
    const Value* state = field(part, "state");
    const Value* status = state ? field(*state, "status") : nullptr;
    const std::string s = text_of(status);
    if (s.empty() || s == "error" || s == "failed" || s == "completed") {
      send_logged(sender, stream_event("tool_use"), session_id, kSseTarget);
    }
  } else if (type == "step-start") {
    snapshots::flush_text_snapshots(tables, session_id, sender);
    send_logged(sender, stream_event("step_start"), session_id, kSseTarget);
  } else if (type == "step-finish") {
    snapshots::flush_text_snapshots(tables, session_id, sender);
    if (text_of(field(part, "reason")) == "stop") stop_step_seen.store(true);
    send_logged(sender, stream_event("step_finish"), session_id, kSseTarget);
  }
}

}  // namespace

void handle_event(std::string_view block, const std::string& session_id, EventTables& tables,
                  std::atomic<bool>& stop_step_seen, std::atomic<bool>& stream_stop, const EventSender& sender) {
  std::string payload;
  const auto lines = base::net::sse_data_lines(block);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) payload += '\n';
    payload.append(lines[i]);
  }
  if (payload.empty()) return;
  // The project's reader: its nesting limit keeps a deeply nested event from exhausting the
  // stack in the copies and writes below.
  auto parsed = base::json::parse(payload);
  if (!parsed) {
    if (base::log::enabled(base::log::Level::Debug, kSseTarget)) {
      base::log::debug(kSseTarget, "SSE JSON parse failed for session {}: {} — data: {}", session_id, parsed.error(),
                       base::text::truncate_utf8(payload, 200));
    }
    return;
  }
  Value event = std::move(*parsed);
  const std::string type = text_of(field(event, "type"));
  const Value* props_p = field(event, "properties");
  const Value props = props_p && props_p->is_object() ? *props_p : Value::object();

  const Value* sid = nullptr;
  for (const char* key : {"sessionID", "session_id"}) {
    if (!sid) sid = field(props, key);
  }
  if (!sid) {
    if (const Value* part = field(props, "part")) sid = field(*part, "sessionID");
  }
  if (!sid) {
    if (const Value* info = field(props, "info")) sid = field(*info, "sessionID");
  }
  const std::string event_session = sid && sid->is_string() ? sid->get<std::string>() : std::string();
  if (!event_session.empty() && event_session != session_id) return;
  if (event_session.empty() && (type == "question.asked" || type == "session.compacted")) return;

  if (type == "session.idle") {
    snapshots::flush_text_snapshots(tables, session_id, sender);
    if (!stop_step_seen.exchange(false)) {
      send_logged(sender,
                  Value{{"type", "step_finish"}, {"sessionID", session_id}, {"part", {{"reason", "stop"}}}},
                  session_id, kSseTarget);
    }
  } else if (type == "session.error") {
    snapshots::flush_text_snapshots(tables, session_id, sender);
    const Value* error = field(props, "error");
    send_logged(sender,
                Value{{"type", "error"}, {"sessionID", session_id}, {"error", error ? *error : Value::object()}},
                session_id, kSseTarget);
    stream_stop.store(true);
  } else if (type == "question.asked") {
    const Value* id = field(props, "id");
    const Value* questions = field(props, "questions");
    Value marker{{"type", "__native_question"},
                 {"runtime", "opencode"},
                 {"native_id", session_id},
                 {"request_id", id ? *id : Value(nullptr)},
                 {"questions", questions ? *questions : Value(nullptr)}};
    const std::string run = text_of(field(props, "native_run_id"));
    if (!run.empty() && run.size() <= 255) marker["native_run_id"] = run;
    sender.send(std::move(marker));
  } else if (type == "question.replied" || type == "question.rejected") {
    const Value* id = field(props, "requestID");
    sender.send(Value{{"type", "__native_question_cancelled"}, {"request_id", id ? *id : Value(nullptr)}});
  } else if (type == "session.compacted") {
    sender.send(Value{{"type", "__native_context_compacted"}});
  } else if (type == "message.updated") {
    track_roles(props, tables, stop_step_seen, sender);
  } else if (type == "message.part.updated") {
    handle_part(props, tables, stop_step_seen, session_id, sender);
  } else if (type == "message.part.delta") {
    handle_text_delta(props, tables, session_id, sender);
  }
}

// --- text snapshots ---

namespace snapshots {

namespace {
Value text_event(const std::string& session_id, const std::string& part_id, const std::string& text, bool streaming) {
  Value e{{"type", "text"}, {"sessionID", session_id}, {"part", {{"id", part_id}, {"type", "text"}, {"text", text}}}};
  if (streaming) e["_streaming"] = true;
  return e;
}
bool ends_sentence(std::string_view text) {
  auto t = base::text::trim_white_space_end(text);
  return !t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?');
}
}  // namespace

void stream_text_snapshot(const std::string& part_id, const std::string& text, EventTables& tables,
                          const std::string& session_id, const EventSender& sender) {
  if (is_blank(text)) return;
  {
    std::lock_guard lock(tables.streamed_mutex);
    auto it = tables.streamed_texts.find(part_id);
    const std::size_t previous = it == tables.streamed_texts.end() ? 0 : it->second.size();
    if (text.size() <= previous) return;
    if (text.size() - previous < 80 && !ends_sentence(text)) return;
    tables.streamed_texts[part_id] = text;
  }
  send_logged(sender, text_event(session_id, part_id, text, true), session_id, kSnapshotsTarget);
}

void finish_text_part(const std::string& part_id, EventTables& tables, const std::string& session_id,
                      const EventSender& sender) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(tables.snapshots_mutex);
    auto it = tables.text_snapshots.find(part_id);
    if (it != tables.text_snapshots.end()) {
      text = std::move(it->second);
      tables.text_snapshots.erase(it);
    }
  }
  {
    std::lock_guard lock(tables.streamed_mutex);
    tables.streamed_texts.erase(part_id);
  }
  if (text && !is_blank(*text)) {
    send_logged(sender, text_event(session_id, part_id, *text, false), session_id, kSnapshotsTarget);
  }
}

void flush_text_snapshots(EventTables& tables, const std::string& session_id, const EventSender& sender) {
  std::map<std::string, std::string> taken;
  {
    std::lock_guard lock(tables.snapshots_mutex);
    taken.swap(tables.text_snapshots);
  }
  {
    std::lock_guard lock(tables.streamed_mutex);
    tables.streamed_texts.clear();
  }
  for (const auto& [id, text] : taken) {
    if (is_blank(text)) continue;
    if (!sender.send(text_event(session_id, id, text, false))) {
      base::log::debug(kSnapshotsTarget, "SSE event channel closed for session {}", session_id);
      return;
    }
  }
}

}  // namespace snapshots

// --- the stream ---

namespace {
std::mutex g_rejecter_mutex;
PermissionRejecter g_rejecter;
}  // namespace

void set_permission_rejecter(PermissionRejecter rejecter) {
  std::lock_guard lock(g_rejecter_mutex);
  g_rejecter = std::move(rejecter);
}
PermissionRejecter permission_rejecter() {
  std::lock_guard lock(g_rejecter_mutex);
  return g_rejecter;
}

namespace {

Task<context_capacity::ContextWindowTable> load_context_windows(const ServerAccess& access) {
  auto getting = get_opencode_json(access, {"provider"}, "", 5s);
  auto got = co_await std::move(getting);
  co_return context_capacity::parse_context_windows(got ? *got : Value(nullptr));
}

Task<void> handle_block(std::string block, std::shared_ptr<HandleCore> core,
                        context_capacity::ContextWindowTable& windows, const EventSender& sender) {
  const std::string text = base::text::decode_utf8_lossy(block);
  std::string data;
  {
    auto lines = base::net::sse_data_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) data += '\n';
      data.append(lines[i]);
    }
  }
  std::string addressed = core->session_id;
  auto parsed = base::json::parse(data);
  if (!parsed) {
    handle_event(text, addressed, core->tables, core->stop_step_seen, core->cancel, sender);
    co_return;
  }
  Value event = std::move(*parsed);
  if (event.is_object() && event.contains("type") && event["type"] == "permission.asked") {
    if (auto reject = permission_rejecter()) {
      base::async::spawn(base::async::default_runtime().executor(), reject(core->access, event, sender),
                         kSseTarget);
    } else {
      base::log::warn(kSseTarget, "OpenCode permission request of session {} left unanswered", core->session_id);
    }
    co_return;
  }
  auto child = subagents::handle_child_event(event, core->access, core->session_id, core->tree, sender);
  if (co_await std::move(child)) co_return;
  {
    std::lock_guard lock(core->tree->mutex);
    if (auto s = subagents::child_question_session(*core->tree, event)) addressed = *s;
    if (auto run = subagents::tool_message_run_id(*core->tree, event)) event["properties"]["native_run_id"] = *run;
  }
  context_capacity::track_context_window(windows, event, core->session_id);
  {
    std::lock_guard lock(core->model_mutex);
    core->current_model = windows.current_model;
  }
  handle_event("data: " + event.dump(-1, ' ', false, Value::error_handler_t::replace), addressed, core->tables,
               core->stop_step_seen, core->cancel, sender);
}

}  // namespace

Task<bool> run_event_stream(std::shared_ptr<HandleCore> core, EventSender sender, StreamTimings timings,
                            std::shared_ptr<base::async::Event> opened_event) {
  const std::string event_url = segment_url(core->access.base_url, {"event"});
  base::async::Clock& clock = core->clock_ref();
  std::uint32_t attempt = 0;
  for (;;) {
    if (core->cancel.load() || attempt > 4) break;
    base::net::StreamOptions options;
    options.connect_timeout = timings.connect;
    options.idle_timeout = timings.read;
    base::net::Headers headers;
    if (!core->access.authorization.empty()) headers.emplace_back("Authorization", core->access.authorization);
    auto opening = base::net::open_stream("GET", event_url, std::move(headers), {}, options);
    auto opened = co_await std::move(opening);
    if (!opened) {
      if (core->cancel.load()) co_return false;
      ++attempt;
      base::log::warn(kSseTarget, "SSE connection failed for session {} (attempt {}/5): {}", core->session_id,
                      attempt, opened.error().text());
      if (attempt >= 5) continue;
      auto waiting = clock.sleep_for(std::chrono::milliseconds(500) * attempt);
      co_await std::move(waiting);
      continue;
    }
    base::net::ResponseStream stream = std::move(*opened);
    if (opened_event) opened_event->set();
    auto loading = load_context_windows(core->access);
    auto windows = co_await std::move(loading);
    {
      std::lock_guard lock(core->tree->mutex);
      subagents::apply_context_windows(*core->tree, sender, windows.model_windows);
    }
    auto reconciling = subagents::reconcile_child_tree(core->access, core->session_id, core->tree, sender);
    co_await std::move(reconciling);
    attempt = 0;
    base::net::SseBlockSplitter splitter;
    for (;;) {
      auto reading = stream.read_some();
      auto piece = co_await std::move(reading);
      if (piece && !piece->empty()) {
        if (core->cancel.load()) co_return false;
        std::vector<std::string> blocks;
        auto fed = splitter.feed(*piece, blocks);
        for (auto& block : blocks) {
          auto handling = handle_block(std::move(block), core, windows, sender);
          co_await std::move(handling);
        }
        if (fed) continue;
        piece = std::unexpected(base::net::Error{base::net::ErrorKind::TooLarge, fed.error()});
      }
      if (!piece) {
        if (core->cancel.load()) co_return false;
        base::log::warn(kSseTarget, "SSE stream read error for session {}: {}", core->session_id,
                        piece.error().text());
      }
      if (core->cancel.load()) co_return false;
      break;
    }
    stream.close();
    auto pausing = clock.sleep_for(500ms);
    co_await std::move(pausing);
  }
  snapshots::flush_text_snapshots(core->tables, core->session_id, sender);
  co_return !core->cancel.load();
}

}  // namespace sse

namespace sse_lifecycle {

void finish_event_stream(bool ended_by_itself, HandleCore& core) {
  if (!ended_by_itself) return;
  core.stream_ended.store(true);
  EventSender dropped;
  {
    std::lock_guard lock(core.stream_mutex);
    dropped = std::move(core.stream_slot);
    core.stream_slot.reset();
  }
}

void replace_event_stream(const std::shared_ptr<HandleCore>& core, SessionEvents events) {
  EventSender sender(std::move(events));
  EventSender previous;
  {
    std::lock_guard lock(core->stream_mutex);
    previous = std::move(core->stream_slot);
    core->stream_slot = sender;
  }
  previous.reset();
  auto open = std::make_shared<base::async::Event>();
  {
    std::lock_guard lock(core->stream_mutex);
    core->stream_open = open;
  }
  auto task = [](std::shared_ptr<HandleCore> core, EventSender sender, std::shared_ptr<base::async::Event> open) -> Task<void> {
    auto running = sse::run_event_stream(core, std::move(sender), {}, open);
    const bool by_itself = co_await std::move(running);
    open->set();  // given up: a prompt waits no longer
    finish_event_stream(by_itself, *core);
  };
  base::async::spawn(base::async::default_runtime().executor(), task(core, std::move(sender), std::move(open)),
                     kSseTarget);
}

}  // namespace sse_lifecycle

}  // namespace app_lib::companion_core::cli_runner::server_transport
