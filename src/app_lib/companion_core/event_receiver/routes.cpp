#include "app_lib/companion_core/event_receiver/routes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/questions.hpp"
#include "app_lib/companion_core/event_receiver/desktop.hpp"
#include "app_lib/companion_core/event_receiver_browser.hpp"
#include "app_lib/companion_core/event_receiver/events.hpp"
#include "app_lib/companion_core/event_receiver/reports.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"

namespace app_lib::companion_core::event_receiver {

namespace net = base::net;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kEventsTarget = "app_lib::companion_core::event_receiver_events";
constexpr std::string_view kOtherExecution = "this token belongs to another execution";

constexpr std::string_view kExecutionKey = "execution_id";

// The guard's refusal of a request without a valid token, or the token's execution.
std::expected<std::string, net::HttpResponse> token_of(const TokenGuard& guard, const net::HttpRequest& request) {
  std::optional<std::string> execution = request_execution(request);
  if (!execution) {
    base::log::warn(guard.target, "{}", guard.warning);
    return std::unexpected(net::HttpResponse::json(guard.status, {{"error", guard.error}}));
  }
  return std::move(*execution);
}

// A token speaks for its own execution only. A body the handler would refuse anyway is left to
// it, so its answer stays the same.
std::optional<net::HttpResponse> other_execution(const TokenGuard& guard, const BodyMembers& named, std::size_t at,
                                                 const std::string& execution) {
  if (!named || !(*named)[at] || *(*named)[at] == execution) return std::nullopt;
  base::log::warn(guard.target, "{}", "refused a request for another execution than its token's");
  return net::HttpResponse::json(403, {{"error", std::string(kOtherExecution)}});
}

// Runs the token guard, then the route's handler. Parameters are copies: the coroutine does not
// depend on the lambda that started it.
awaitable<net::HttpResponse> guarded(std::shared_ptr<EventReceiverState> state, std::optional<TokenGuard> guard,
                                     RouteHandler handler, net::HttpRequest& request) {
  if (guard) {
    auto execution = token_of(*guard, request);
    if (!execution) co_return std::move(execution.error());
    auto named = string_members(request, std::span(&kExecutionKey, 1));
    if (auto refused = other_execution(*guard, named, 0, *execution)) co_return std::move(*refused);
  }
  co_return co_await handler(state, request);
}

// The same for a handler of some members: the guard's execution id is read with them.
awaitable<net::HttpResponse> guarded_members(std::shared_ptr<EventReceiverState> state, std::optional<TokenGuard> guard,
                                             std::span<const std::string_view> members, MembersHandler handler,
                                             net::HttpRequest& request) {
  std::optional<std::string> execution;
  if (guard) {
    auto token = token_of(*guard, request);
    if (!token) co_return std::move(token.error());
    execution = std::move(*token);
  }
  BodyMembers named = string_members(request, members);
  if (guard) {
    const auto at = static_cast<std::size_t>(std::find(members.begin(), members.end(), kExecutionKey) - members.begin());
    if (auto refused = other_execution(*guard, named, at, *execution)) co_return std::move(*refused);
  }
  co_return co_await handler(state, request, std::move(named));
}

awaitable<net::HttpResponse> preflight(net::HttpRequest&) { co_return handle_preflight(); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most `n` bytes of `text` from its start (or, `from_end`, its end), cut between characters.
std::string_view utf8_cut(std::string_view text, std::size_t n, bool from_end) {
  if (text.size() <= n) return text;
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (from_end) {
    std::size_t from = text.size() - n;
    while (from < text.size() && continuation(text[from])) ++from;
    return text.substr(from);
  }
  while (n > 0 && continuation(text[n])) --n;
  return text.substr(0, n);
}

// The parser's message with the input it quotes cut short: a body of a mebibyte must not come
// back in the answer. The token it last read keeps its end, where reading stopped.
std::string short_parse_message(std::string_view message) {
  constexpr std::string_view kMarker = "last read: '";
  constexpr std::size_t kExcerpt = 32;
  constexpr std::size_t kLongest = 240;
  const auto marker = message.find(kMarker);
  if (marker == std::string_view::npos) {
    if (message.size() <= kLongest) return std::string(message);
    return std::string(utf8_cut(message, kLongest, false)) + "...";
  }
  const std::size_t start = marker + kMarker.size();
  std::size_t close = message.rfind("'; expected ");
  if (close == std::string_view::npos || close < start) close = message.rfind('\'');
  if (close == std::string_view::npos || close < start) close = message.size();
  std::string_view token = message.substr(start, close - start);
  std::string out(message.substr(0, start));
  if (token.size() > kExcerpt) out += "...";
  out += utf8_cut(token, kExcerpt, true);
  out += utf8_cut(message.substr(close), kLongest, false);
  return out;
}

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string_view mime = trim(value->substr(0, value->find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = mime.substr(0, slash);
  const std::string_view subtype = mime.substr(slash + 1);
  using base::text::ascii_iequal;
  return ascii_iequal(type, "application") &&
         (ascii_iequal(subtype, "json") ||
          (subtype.size() > 5 && ascii_iequal(subtype.substr(subtype.size() - 5), "+json")));
}

}  // namespace

std::vector<ReceiverRoute> route_table() {
  // Rows without a handler belong to work that is not built yet; they are not mounted.
  return {
      {.path = "/health", .method = "GET", .preflight = true, .allow_origin = true, .handler = handle_health},
      // Events and error reports come from the agents' tool servers, which hold the desktop token;
      // nothing else on this computer may speak for an execution.
      {.path = "/events",
       .method = "POST",
       .reads_body = true,
       .guard = TokenGuard{"events: refused a request without a valid token", 401,
                           "events require the companion's token", kEventsTarget},
       .handler = handle_events},
      {.path = "/wake", .method = "POST", .preflight = true, .allow_origin = true, .handler = handle_wake},
      {.path = "/mcp-error",
       .method = "POST",
       .reads_body = true,
       .guard = TokenGuard{"mcp-error: refused a request without a valid token", 401,
                           "MCP error reports require the companion's token"},
       .members = kMcpErrorMembers,
       .members_handler = handle_mcp_error},
      {.path = "/attribute-tool-call",
       .method = "POST",
       .reads_body = true,
       .guard = TokenGuard{"attribute-tool-call: refused a request without a valid token", 400,
                           "attribute-tool-call requires the companion's token", kAttributionTarget},
       .handler = handle_attribute_tool_call},
      // Questions reach the user as the companion's own: only the agents' tool servers, which
      // hold the desktop token, may ask them.
      {.path = "/questions",
       .method = "POST",
       .reads_body = true,
       .guard = TokenGuard{"questions: refused a request without a valid token", 401,
                           "questions require the companion's token"},
       .handler = handle_questions},
      {.path = "/desktop",
       .method = "POST",
       .preflight = true,
       .reads_body = true,
       .guard = TokenGuard{"desktop: refused a request without a valid token", 401,
                           "desktop actions require the companion's token", kDesktopTarget},
       .handler = handle_desktop},
      // The browser route checks the token itself, after it has decoded the body.
      {.path = "/browser",
       .method = "POST",
       .preflight = true,
       .reads_body = true,
       .handler = event_receiver_browser::handle_browser},
  };
}

net::HttpRouter build_router(const std::shared_ptr<EventReceiverState>& state,
                             const std::vector<ReceiverRoute>& routes) {
  net::HttpRouter router;
  for (const auto& row : routes) {
    if (!row.handler && !row.members_handler) continue;
    net::HttpRoute route;
    route.path = row.path;
    if (row.members_handler) {
      if (row.guard && std::find(row.members.begin(), row.members.end(), kExecutionKey) == row.members.end())
        throw std::logic_error("a guarded route's members must name its execution id");
      route.handlers.emplace_back(row.method, [state, guard = row.guard, members = row.members,
                                               handler = row.members_handler](net::HttpRequest& r) {
        return guarded_members(state, guard, members, handler, r);
      });
    } else {
      route.handlers.emplace_back(row.method, [state, guard = row.guard, handler = row.handler](net::HttpRequest& r) {
        return guarded(state, guard, handler, r);
      });
    }
    if (row.preflight) route.handlers.emplace_back("OPTIONS", preflight);
    if (row.reads_body) route.body_limit = kBodyLimit;
    route.allow_origin = row.allow_origin;
    route.accepts_origin = [preflight = row.preflight](const net::HttpRequest& r) {
      return (preflight && r.method == "OPTIONS") || desktop_token_matches(r);
    };
    router.add(std::move(route));
  }
  return router;
}

awaitable<net::HttpResponse> handle_questions(const std::shared_ptr<EventReceiverState>& state,
                                              net::HttpRequest& request) {
  auto body = json_body(request);
  if (!body) co_return std::move(body.error());
  auto handling = cli_runner::questions::handle_questions_route(
      state->runner.get(), state->link.get(), request.header("origin").has_value(), *body);
  auto [status, reply] = co_await std::move(handling);
  co_return net::HttpResponse::json(status, reply);
}

net::HttpResponse handle_preflight() {
  auto r = net::HttpResponse::empty(204);
  r.with_header("access-control-allow-origin", "*")
      .with_header("access-control-allow-methods", "POST, GET, OPTIONS")
      .with_header("access-control-allow-headers", "content-type");
  return r;
}

awaitable<net::HttpResponse> handle_health(const std::shared_ptr<EventReceiverState>&, net::HttpRequest&) {
  auto r = net::HttpResponse::json_text(200, R"({"status":"ok"})");
  r.with_header("access-control-allow-origin", "*");
  co_return r;
}

awaitable<net::HttpResponse> handle_wake(const std::shared_ptr<EventReceiverState>&, net::HttpRequest&) {
  auto r = net::HttpResponse::json(200, {{"action", "noop"}, {"status", "ok"}});
  r.with_header("access-control-allow-origin", "*");
  co_return r;
}

namespace {

constexpr std::string_view kParseFailure = "Failed to parse the request body as JSON: ";

}  // namespace

std::expected<void, net::HttpResponse> check_nesting(std::string_view text) {
  if (auto where = base::json::first_too_deep(text, kMaxBodyNesting))
    return std::unexpected(net::HttpResponse::text(400, fmt::format("{}recursion limit exceeded at {}", kParseFailure, *where)));
  return {};
}

namespace {

net::HttpResponse unsupported_type_answer() {
  return net::HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

}  // namespace

// What every JSON body passes before it is parsed: a JSON content type, and a nesting that
// handlers may walk recursively.
std::expected<void, net::HttpResponse> check_json_body(const net::HttpRequest& request) {
  if (!is_json_content_type(request.header("content-type"))) return std::unexpected(unsupported_type_answer());
  return check_nesting(request.body);
}

net::HttpResponse parse_failure(std::string_view parser_message) {
  return net::HttpResponse::text(400, std::string(kParseFailure) + short_parse_message(parser_message));
}

namespace {

// Parser events to the named top-level string members, the rest of the text only checked.
class StringMemberReader {
 public:
  using json = nlohmann::json;

  StringMemberReader(std::span<const std::string_view> keys, std::vector<std::optional<std::string>>& out)
      : keys_(keys), out_(out) {}

  bool is_object() const { return is_object_; }
  const std::string& error() const { return error_; }

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  bool number_integer(json::number_integer_t) { return other_value(); }
  bool number_unsigned(json::number_unsigned_t) { return other_value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return other_value(); }
  bool binary(json::binary_t&) { return other_value(); }
  bool string(json::string_t& value) {
    if (auto* slot = take_slot()) *slot = value;
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) is_object_ = true;
    other_value();
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    other_value();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    pending_ = nullptr;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == name) pending_ = &out_[i];
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  // The member whose value this is, if it is one of ours (a top-level value read only once).
  std::optional<std::string>* take_slot() { return depth_ == 1 ? std::exchange(pending_, nullptr) : nullptr; }
  // A value that is not a string: a named member that has it counts as absent.
  bool other_value() {
    if (auto* slot = take_slot()) slot->reset();
    return true;
  }

  std::span<const std::string_view> keys_;
  std::vector<std::optional<std::string>>& out_;
  std::size_t depth_ = 0;
  std::optional<std::string>* pending_ = nullptr;
  bool is_object_ = false;
  std::string error_;
};

// The quick read of string_members for the usual body: an object whose strings need no \u
// escapes, whose numbers carry no exponent and that nests no deeper than kMaxBodyNesting. It
// answers nothing for anything else (including every malformed text), which the nesting check
// and the full parser then read; what it accepts, both accept, the parser with the same values.
class QuickMemberReader {
 public:
  QuickMemberReader(std::string_view text, std::span<const std::string_view> keys,
                    std::vector<std::optional<std::string>>& out)
      : s_(text), keys_(keys), out_(out) {}

  bool read() {
    if (blank() != '{') return false;
    ++i_;
    if (!object(true)) return false;
    return blank() < 0;
  }

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    return peek();
  }

  // One level deeper, as the nesting check counts levels; false past its limit.
  bool enter() { return ++depth_ <= kMaxBodyNesting; }

  // After '{'.
  bool object(bool top) {
    if (!enter()) return false;
    if (blank() == '}') {
      --depth_;
      ++i_;
      return true;
    }
    for (;;) {
      if (blank() != '"') return false;
      ++i_;
      if (!string()) return false;
      std::optional<std::string>* slot = nullptr;
      if (top) {
        for (std::size_t k = 0; k < keys_.size(); ++k) {
          if (keys_[k] == text_) slot = &out_[k];
        }
      }
      if (blank() != ':') return false;
      ++i_;
      if (!value(slot)) return false;
      const int c = blank();
      ++i_;
      if (c == '}') {
        --depth_;
        return true;
      }
      if (c != ',') return false;
    }
  }

  // After '['.
  bool array() {
    if (!enter()) return false;
    if (blank() == ']') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!value(nullptr)) return false;
      const int c = blank();
      ++i_;
      if (c == ']') {
        --depth_;
        return true;
      }
      if (c != ',') return false;
    }
  }

  // A value; a string one goes to `slot` when given, any other clears it.
  bool value(std::optional<std::string>* slot) {
    const int c = blank();
    bool ok = false;
    if (c == '"') {
      ++i_;
      if (!string()) return false;
      if (slot) slot->emplace(text_);
      return true;
    }
    if (c == '{') {
      ++i_;
      ok = object(false);
    } else if (c == '[') {
      ++i_;
      ok = array();
    } else if (c == 't') {
      ok = literal("true");
    } else if (c == 'f') {
      ok = literal("false");
    } else if (c == 'n') {
      ok = literal("null");
    } else {
      ok = number();
    }
    if (ok && slot) slot->reset();
    return ok;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  // Integers and decimals short enough that they cannot overflow.
  bool number() {
    const std::size_t from = i_;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    const int next = peek();
    return next != 'e' && next != 'E' && i_ - from < 300;
  }

  // After the opening quote: the string's text into text_ (the body's own bytes when it has no
  // escape, else decoded into scratch_).
  bool string() {
    bool escaped = false;
    std::size_t run = i_;
    for (;;) {
      i_ = plain_run_end(i_);
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\') {
        // Escapes add only ASCII, so no character spans one: each run is checked on its own.
        const std::string_view part = s_.substr(run, i_ - run);
        if (!base::text::is_valid_utf8(part)) return false;
        ++i_;
        if (c == '"' && !escaped) {
          text_ = part;
          return true;
        }
        if (!escaped) scratch_.clear();
        escaped = true;
        scratch_.append(part);
        if (c == '"') {
          text_ = scratch_;
          return true;
        }
        if (i_ >= s_.size()) return false;
        switch (s_[i_++]) {
          case '"': scratch_ += '"'; break;
          case '\\': scratch_ += '\\'; break;
          case '/': scratch_ += '/'; break;
          case 'b': scratch_ += '\b'; break;
          case 'f': scratch_ += '\f'; break;
          case 'n': scratch_ += '\n'; break;
          case 'r': scratch_ += '\r'; break;
          case 't': scratch_ += '\t'; break;
          default: return false;  // \u and anything unknown
        }
        run = i_;
        continue;
      }
      return false;  // a control character
    }
  }

  // The first byte at or after `from` that ends a run of plain string text: a quote, a backslash
  // or a control character; eight bytes are tested at a time.
  std::size_t plain_run_end(std::size_t from) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    std::size_t i = from;
    for (; i + 8 <= s_.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      // A byte below 0x20, or one equal to either: its high bit is set in `hit`.
      const std::uint64_t hit = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
      if (hit & kHighs) break;
    }
    for (; i < s_.size(); ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
    }
    return i;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::span<const std::string_view> keys_;
  std::vector<std::optional<std::string>>& out_;
  std::string scratch_;
  std::string_view text_;  // the last string read
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<nlohmann::json, net::HttpResponse> json_body(const net::HttpRequest& request) {
  if (auto checked = check_json_body(request); !checked) return std::unexpected(std::move(checked.error()));
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_failure(e.what()));
  }
}

net::HttpResponse not_an_object_answer() {
  return net::HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: invalid type: expected a map");
}

std::expected<std::vector<std::optional<std::string>>, net::HttpResponse> string_members(
    const net::HttpRequest& request, std::span<const std::string_view> keys) {
  if (!is_json_content_type(request.header("content-type"))) return std::unexpected(unsupported_type_answer());
  std::vector<std::optional<std::string>> out(keys.size());
  // The quick read counts the nesting itself: only what it leaves needs the separate check.
  if (QuickMemberReader(request.body, keys, out).read()) return out;
  if (auto nested = check_nesting(request.body); !nested) return std::unexpected(std::move(nested.error()));
  std::fill(out.begin(), out.end(), std::nullopt);
  StringMemberReader reader(keys, out);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(request.body, &reader);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_failure(e.what()));
  }
  if (!parsed) return std::unexpected(parse_failure(reader.error()));
  if (!reader.is_object()) return std::unexpected(not_an_object_answer());
  return out;
}

}  // namespace app_lib::companion_core::event_receiver
