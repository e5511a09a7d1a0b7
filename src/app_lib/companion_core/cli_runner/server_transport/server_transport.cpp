#include "base/async/event.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/error.hpp"
#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/agent_errors.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/sse.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxErrorBody = 4096;
// How long a prompt waits for its session's event stream to open: the stream's own connect time.
constexpr std::chrono::milliseconds kStreamOpenWait{30'000};

base::net::Headers auth_headers(const ServerAccess& access, bool json) {
  base::net::Headers h;
  if (!access.authorization.empty()) h.emplace_back("Authorization", access.authorization);
  if (json) h.emplace_back("Content-Type", "application/json");
  return h;
}

Task<std::expected<base::net::Response, base::net::Error>> send(const ServerAccess& access, std::string method,
                                                                std::string url, std::optional<Value> body,
                                                                std::chrono::milliseconds timeout) {
  base::net::RequestOptions options;
  options.timeout = timeout;
  std::string text = body ? body->dump() : std::string();
  auto requesting = base::net::request(std::move(method), std::move(url), auth_headers(access, body.has_value()),
                                       std::move(text), options);
  co_return co_await std::move(requesting);
}

// A count: a non-negative integer that fits 64 bits, else 0.
std::uint64_t count(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}
std::optional<std::uint64_t> strict_count(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
const Value* pointer(const Value& v, const char* ptr) {
  try {
    const Value::json_pointer p(ptr);
    if (!v.contains(p)) return nullptr;
    return &v.at(p);
  } catch (...) {
    return nullptr;
  }
}
const Value& object_or_empty(const Value* v) {
  static const Value empty = Value::object();
  return v && v->is_object() ? *v : empty;
}

Value usage_value(const Value* v) { return v ? *v : Value(nullptr); }

}  // namespace

// --- event channel ---

bool is_events_end(const Value& event) {
  return event.is_object() && event.contains("type") && event["type"] == kEventsEnd;
}

struct EventSender::Group {
  SessionEvents channel;
  ~Group() {
    if (channel) base::async::try_send(*channel, Value{{"type", kEventsEnd}});
  }
};

EventSender::EventSender(SessionEvents channel) : group_(std::make_shared<Group>()) {
  group_->channel = std::move(channel);
}

bool EventSender::send(Value event) const {
  if (!group_ || !group_->channel) return false;
  return base::async::try_send(*group_->channel, std::move(event));
}

// --- handle ---

ServerAccess server_access(const ServerEndpoint& endpoint) {
  ServerAccess access{endpoint.base_url, endpoint.authorization};
  auto url = base::net::parse_url(endpoint.base_url);
  if (url && url->has_userinfo) {
    if (access.authorization.empty()) access.authorization = base::net::basic_auth(url->user, url->password);
    std::string base = url->str();
    while (!base.empty() && base.back() == '/') base.pop_back();
    access.base_url = std::move(base);
  }
  return access;
}

base::async::Clock& HandleCore::clock_ref() const { return clock ? *clock : base::async::real_clock(); }

OpenCodeNativeHandle::OpenCodeNativeHandle(ServerAccess access, std::string session_id, base::async::Clock* clock)
    : core_(std::make_shared<HandleCore>()) {
  core_->access = std::move(access);
  core_->session_id = std::move(session_id);
  core_->clock = clock;
  core_->tree = std::make_shared<OpenCodeChildTree>();
}

void OpenCodeNativeHandle::interrupt() { core_->cancel.store(true); }

Task<std::expected<void, std::string>> OpenCodeNativeHandle::deliver_turn(Value content) {
  auto delivering = deliver_prompt(*core_, std::move(content));
  co_return co_await std::move(delivering);
}

// --- URLs and texts ---

std::string segment_url(std::string_view base, const std::vector<std::string>& segments) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  for (const auto& s : segments) {
    if (s == "." || s == "..") continue;
    out += '/';
    for (unsigned char c : s) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
      if (plain) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

std::string status_text(unsigned status) { return fmt::format("{} {}", status, base::net::status_reason(status)); }

std::string body_excerpt(std::string_view body) {
  std::string text = base::text::decode_utf8_lossy(body);
  if (text.size() <= kMaxErrorBody) return text;
  return std::string(base::text::truncate_utf8(text, kMaxErrorBody));
}

// --- requests ---

Task<std::expected<std::pair<std::string, bool>, std::string>> create_or_resume_session(const ServerAccess& access,
                                                                                        std::string existing,
                                                                                        bool prewarm_resume) {
  using Result = std::expected<std::pair<std::string, bool>, std::string>;
  if (!existing.empty()) {
    auto checking = send(access, "GET", segment_url(access.base_url, {"session", existing}), std::nullopt, 5s);
    auto reply = co_await std::move(checking);
    bool found = false;
    if (reply && reply->ok()) {
      auto body = base::json::parse_outside_or_discarded(reply->body);
      const Value* id = member(body, "id");
      found = id && id->is_string() && id->get<std::string>() == existing;
    }
    if (found) {
      base::log::info(kTarget, "Resumed server session: {}", existing);
      co_return Result(std::pair(existing, false));
    }
    base::log::info(kTarget, "Session {} not found on server, creating new", existing);
  }
  if (prewarm_resume) co_return std::unexpected(std::string("Existing native session unavailable for prewarm"));
  auto creating = send(access, "POST", segment_url(access.base_url, {"session"}), std::nullopt, 10s);
  auto reply = co_await std::move(creating);
  if (!reply) co_return std::unexpected("POST /session: " + reply.error().text());
  if (!reply->ok()) {
    co_return std::unexpected(
        fmt::format("POST /session HTTP {}: {}", status_text(reply->status), body_excerpt(reply->body)));
  }
  auto parsed = base::json::parse_outside(reply->body);
  if (!parsed) co_return std::unexpected("parse session: " + parsed.error());
  Value body = std::move(*parsed);
  const Value* id = member(body, "id");
  if (!id || !id->is_string()) co_return std::unexpected(std::string("session response missing 'id'"));
  co_return Result(std::pair(id->get<std::string>(), !existing.empty()));
}

Task<Done> deliver_prompt(HandleCore& core, Value prompt) {
  // The server streams a turn's events only to subscribers it already has: the prompt goes out
  // once the event stream is open (or has given up), so the answer cannot be missed.
  std::shared_ptr<base::async::Event> open;
  {
    std::lock_guard lock(core.stream_mutex);
    open = core.stream_open;
  }
  if (open && !open->is_set()) {
    auto waiting = base::async::with_timeout(core.clock_ref(), kStreamOpenWait, open->wait());
    (void)co_await std::move(waiting);
  }
  core.stop_step_seen.store(false);
  auto posting = post_prompt_async(core.access, core.session_id, std::nullopt, std::move(prompt));
  co_return co_await std::move(posting);
}

Task<Done> post_prompt_async(const ServerAccess& access, std::string session_id, std::optional<std::string> message_id,
                             Value prompt) {
  Value body = Value::object();
  if (message_id) body["messageID"] = *message_id;
  body["parts"] = prompt_content_parts(prompt);
  auto posting =
      send(access, "POST", segment_url(access.base_url, {"session", session_id, "prompt_async"}), body, 10s);
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected("POST /prompt_async: " + reply.error().text());
  if (!reply->ok()) {
    co_return std::unexpected(
        fmt::format("POST /prompt_async HTTP {}: {}", status_text(reply->status), body_excerpt(reply->body)));
  }
  co_return Done{};
}

Task<Done> post_opencode_json(const ServerAccess& access, std::vector<std::string> segments,
                              std::optional<Value> body) {
  auto parsed = base::net::parse_url(access.base_url);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") co_return std::unexpected(std::string("Invalid OpenCode URL"));
  const std::string url = segment_url(access.base_url, segments);
  auto posting = send(access, "POST", url, std::move(body), 10s);
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(reply.error().text());
  if (reply->status >= 400 && reply->status <= 599) {
    co_return std::unexpected(fmt::format("HTTP status {} for url ({})", status_text(reply->status), url));
  }
  co_return Done{};
}

Task<std::expected<Value, std::string>> get_opencode_json(const ServerAccess& access,
                                                          std::vector<std::string> segments, std::string query,
                                                          std::chrono::milliseconds timeout) {
  auto getting = send(access, "GET", segment_url(access.base_url, segments) + query, std::nullopt, timeout);
  auto reply = co_await std::move(getting);
  if (!reply) co_return std::unexpected(reply.error().text());
  auto value = base::json::parse_outside_or_discarded(reply->body);
  if (value.is_discarded()) co_return std::unexpected(std::string("reply is not JSON"));
  co_return value;
}

// --- pure helpers ---

std::optional<std::uint64_t> read_usage(const Value& tokens) {
  auto input = strict_count(member(tokens, "input"));
  if (!input) return std::nullopt;
  std::uint64_t total = *input;
  for (const char* p : {"/cache/read", "/cache/write", "/output"}) {
    if (auto n = strict_count(tokens.is_object() ? pointer(tokens, p) : nullptr)) total = saturating_add(total, *n);
  }
  return total;
}

std::vector<Value> prompt_content_parts(const Value& content) {
  auto text_part = [](std::string text) { return Value{{"type", "text"}, {"text", std::move(text)}}; };
  std::vector<Value> parts;
  if (content.is_string()) {
    parts.push_back(text_part(content.get<std::string>()));
  } else if (content.is_object()) {
    const Value* t = member(content, "text");
    parts.push_back(text_part(t && t->is_string() ? t->get<std::string>() : std::string()));
  } else if (content.is_array()) {
    for (const auto& el : content) {
      if (!el.is_object()) {
        parts.push_back(text_part(el.dump()));
        continue;
      }
      const Value* type = member(el, "type");
      if (type && type->is_string() && *type == "image") {
        const Value& source = object_or_empty(member(el, "source"));
        const Value* mt = member(source, "media_type");
        const Value* data = member(source, "data");
        const std::string mime = mt && mt->is_string() ? mt->get<std::string>() : "image/png";
        const std::string d = data && data->is_string() ? data->get<std::string>() : "";
        parts.push_back(Value{{"type", "file"}, {"mime", mime}, {"url", "data:" + mime + ";base64," + d}});
      } else {
        parts.push_back(el);
      }
    }
  } else {
    parts.push_back(text_part(content.dump()));
  }
  return parts;
}

std::optional<std::string> event_error_text(const Value& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    auto trimmed = base::text::trim_white_space(s);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (!value.is_object()) return std::nullopt;
  static const char* const kPointers[] = {"/message",
                                          "/error",
                                          "/error/message",
                                          "/data/message",
                                          "/data/error",
                                          "/data/error/message",
                                          "/properties/error",
                                          "/properties/error/message",
                                          "/part/error",
                                          "/part/message",
                                          "/state/error",
                                          "/state/message"};
  for (const char* p : kPointers) {
    if (const Value* found = pointer(value, p)) {
      if (auto text = event_error_text(*found)) return text;
    }
  }
  return std::nullopt;
}

std::vector<Value> convert_event(const Value& event) {
  std::vector<Value> out;
  const Value* type = member(event, "type");
  if (!type || !type->is_string()) return out;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "text") {
    const Value* text = pointer(event, "/part/text");
    if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return out;
    const Value* streaming = member(event, "_streaming");
    Value o{{"type", "assistant"},
            {"_streaming", streaming && streaming->is_boolean() ? streaming->get<bool>() : false},
            {"message", {{"content", Value::array({Value{{"type", "text"}, {"text", *text}}})}}}};
    const Value* id = pointer(event, "/part/id");
    if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) o["item_id"] = *id;
    out.push_back(std::move(o));
  } else if (t == "tool_use") {
    const Value& part = object_or_empty(member(event, "part"));
    const Value* tool = member(part, "tool");
    const Value* pid = member(part, "id");
    const std::string name = tool && tool->is_string() ? tool->get<std::string>() : "unknown";
    const std::string id = pid && pid->is_string() ? pid->get<std::string>() : "";
    const Value& state = object_or_empty(member(part, "state"));
    Value input = Value::object();
    if (const Value* pi = member(part, "input")) {
      input = *pi;
    } else if (const Value* si = member(state, "input")) {
      input = *si;
    }
    out.push_back(Value{{"type", "assistant"},
                        {"message",
                         {{"content", Value::array({Value{
                                          {"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}});
    const Value* status = member(state, "status");
    if (status && status->is_string() && *status == "completed") {
      const Value* output = member(state, "output");
      out.push_back(Value{
          {"type", "tool_result"},
          {"tool_use_id", id},
          {"content", Value::array({Value{{"type", "text"},
                                          {"text", output && output->is_string() ? output->get<std::string>() : ""}}})}});
    }
  } else if (t == "step_finish") {
    const Value& part = object_or_empty(member(event, "part"));
    const Value* reason = member(part, "reason");
    if (!reason || !reason->is_string() || *reason != "stop") return out;
    const Value& tokens = object_or_empty(member(part, "tokens"));
    const Value& cache = object_or_empty(member(tokens, "cache"));
    auto c = [](const Value* v) { return v ? count(*v) : 0; };
    const std::uint64_t input =
        saturating_add(saturating_add(c(member(tokens, "input")), c(member(cache, "read"))), c(member(cache, "write")));
    const auto used = read_usage(tokens);
    const Value* sid = member(event, "sessionID");
    out.push_back(Value{{"type", "result"},
                        {"subtype", "success"},
                        {"session_id", sid && sid->is_string() ? sid->get<std::string>() : ""},
                        {"usage",
                         {{"input_tokens", input},
                          {"output_tokens", c(member(tokens, "output"))},
                          {"reasoning_tokens", c(member(tokens, "reasoning"))},
                          {"context_window_max", usage_value(member(part, "context_window_max"))},
                          {"context_used_tokens", used ? Value(*used) : Value(nullptr)}}}});
  } else if (t == "error") {
    const Value* e = member(event, "error");
    const Value detail = e ? *e : Value::object();
    std::string text = event_error_text(detail).value_or("");
    if (text.empty()) text = event_error_text(event).value_or("OpenCode error");
    const std::string kind(classify_cli_error(text + " " + detail.dump()));
    out.push_back(Value{{"type", "result"},
                        {"subtype", "error_during_execution"},
                        {"result", text},
                        {"error", text},
                        {"error_kind", kind},
                        {"is_error", true}});
  }
  return out;
}

// --- compaction ---

Done start_compaction(HandleCore& core) {
  EventSender sender;
  {
    std::lock_guard lock(core.stream_mutex);
    if (!core.stream_slot) return std::unexpected(std::string("OpenCode event channel is unavailable"));
    sender = core.stream_slot;
  }
  Value model;
  {
    std::lock_guard lock(core.model_mutex);
    if (!core.current_model) return std::unexpected(std::string("OpenCode native session model is unavailable"));
    model = *core.current_model;
  }
  if (core.compaction_active->exchange(true)) return std::unexpected(std::string("OpenCode compaction is already active"));
  base::async::spawn(base::async::default_runtime().executor(),
                     summarize_session(core.access, core.session_id, std::move(model), core.compaction_active,
                                       std::move(sender)),
                     kTarget);
  return {};
}

Task<void> summarize_session(ServerAccess access, std::string session_id, Value model,
                             std::shared_ptr<std::atomic<bool>> compaction_active, EventSender sender) {
  auto posting =
      send(access, "POST", segment_url(access.base_url, {"session", session_id, "summarize"}), std::move(model), 60s);
  auto reply = co_await std::move(posting);
  if (!compaction_active->exchange(false)) co_return;
  Value event;
  if (!reply) {
    event = Value{{"type", "korvel.compaction.failed"}, {"error", "OpenCode compaction failed: " + reply.error().text()}};
  } else if (!reply->ok()) {
    event = Value{{"type", "korvel.compaction.failed"},
                  {"error", "OpenCode summarize HTTP " + status_text(reply->status)}};
  } else {
    event = Value{{"type", "korvel.compaction.completed"}};
  }
  sender.send(std::move(event));
}

}  // namespace app_lib::companion_core::cli_runner::server_transport

#include "app_lib/companion_core/cli_runner/server_transport/session_reader.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

namespace {

OpenCodeNativeHandle* as_handle(RuntimeTransport& transport) { return dynamic_cast<OpenCodeNativeHandle*>(&transport); }

Task<std::expected<ConnectedSession, std::string>> connect_session(ServerEndpoint endpoint, std::string resume,
                                                                   bool prewarm_resume) {
  ServerAccess access = server_access(endpoint);
  auto opening = create_or_resume_session(access, std::move(resume), prewarm_resume);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  ConnectedSession connected;
  connected.session = std::make_shared<OpenCodeNativeHandle>(std::move(access), opened->first);
  connected.session_id = opened->first;
  connected.resume_fallback = opened->second;
  co_return connected;
}

Task<Done> deliver_to(RuntimeTransport& transport, Value content) {
  auto* handle = as_handle(transport);
  if (!handle) co_return std::unexpected(std::string("not an OpenCode session"));
  auto core = handle->core();
  auto delivering = deliver_prompt(*core, std::move(content));
  co_return co_await std::move(delivering);
}

}  // namespace

void fill_transport_services(TransportServices& services, ReaderHooks hooks) {
  services.create_or_resume_session = connect_session;
  services.replace_event_stream = [](RuntimeTransport& transport, SessionEvents events) {
    if (auto* handle = as_handle(transport)) sse_lifecycle::replace_event_stream(handle->core(), std::move(events));
  };
  services.deliver_prompt = deliver_to;
  services.run_server_session_reader = [hooks = std::move(hooks)](ReaderStart start, SessionEvents events,
                                                                 std::shared_ptr<RuntimeTransport> session) {
    return run_server_session_reader(std::move(start), std::move(events), std::move(session), hooks);
  };
}

}  // namespace app_lib::companion_core::cli_runner::server_transport
