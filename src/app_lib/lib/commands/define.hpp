#pragma once
// Writing rows of the command table (include in a module's registration .cpp only).
//
//   void register_example_commands(CommandTable& table) {
//     table.add(sync("terminal_resize", &resize,              // the operation
//                    State<TerminalPty>{"state"},              // context arguments...
//                    Json<std::string>{"sessionId"},           // ...and JSON arguments,
//                    Json<std::uint16_t>{"rows"}, Json<std::uint16_t>{"cols"}));  // in order
//   }
//
// The operation receives the decoded values in the order of the parameters:
//   Json<T>          -> T (std::optional<T> for an optional argument: absent or null is none)
//   AppHandle        -> shell::App
//   Window           -> CallingWindow (fails when the calling webview is not a whole window)
//   Webview          -> CallingWebview
//   State<T>         -> std::shared_ptr<T> (fails with the "state not managed" text)
//   Request          -> RawRequest (the raw body, if any, and the request headers)
// and returns its answer: nothing (null), a value written as JSON (std::nullopt as null), or a
// std::expected whose error text is answered as the failure.
//
// A JSON argument's type is named as the web UI's command protocol names it (the table's test
// compares every row with the protocol): types read through reader hooks, and choices, name it
// with `type` ("browser id", "list of PromptScreen"), and a record with required fields gives an
// `example` that decodes.
//
// Rows whose own handler decodes and answers the call (answering later from a main-thread job,
// say) use delegated_sync / delegated_async: the row's parameters are decoded first, so the
// failure texts stay the table's.
//
// Decoding stops at the first parameter that fails; the operation then does not run and the
// call is answered with the failure's text ("invalid args `key` for command `name`: ...").
// JSON arguments are read from the call's parsed value: a key repeated in the page's text has
// already been reduced to its last value by the shell.
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "app_lib/lib/commands/command.hpp"

namespace app_lib::lib::commands {

// A JSON argument. `type` names a choice's type in the protocol ("browser id", "Lane");
// `example` is a value that decodes, needed for records with required fields.
template <class T>
struct Json {
  std::string_view key;
  std::string_view type = {};
  std::optional<nlohmann::json> example = std::nullopt;
};
struct AppHandle {};
struct Window {};
struct Webview {};
struct Request {};
template <class T>
struct State {
  std::string_view field = "state";
};

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class P>
struct value_of;
template <class T>
struct value_of<Json<T>> {
  using type = T;
};
template <>
struct value_of<AppHandle> {
  using type = shell::App;
};
template <>
struct value_of<Window> {
  using type = CallingWindow;
};
template <>
struct value_of<Webview> {
  using type = CallingWebview;
};
template <>
struct value_of<Request> {
  using type = RawRequest;
};
template <class T>
struct value_of<State<T>> {
  using type = std::shared_ptr<T>;
};
template <class P>
using value_t = typename value_of<P>::type;

// ---- taking one parameter from the call ----

std::expected<const nlohmann::json*, std::string> json_body(const shell::Invoke& call, std::string_view key);

template <class T>
std::expected<T, std::string> take(const Json<T>& p, const shell::Invoke& call) {
  auto body = json_body(call, p.key);
  if (!body) return std::unexpected(std::move(body.error()));
  return base::json::read_arg<T>(**body, call.command, p.key);
}
std::expected<shell::App, std::string> take(const AppHandle&, const shell::Invoke& call);
std::expected<CallingWindow, std::string> take(const Window&, const shell::Invoke& call);
std::expected<CallingWebview, std::string> take(const Webview&, const shell::Invoke& call);
std::expected<RawRequest, std::string> take(const Request&, const shell::Invoke& call);
template <class T>
std::expected<std::shared_ptr<T>, std::string> take(const State<T>& p, const shell::Invoke& call) {
  return call.app.state<T>(call.command, p.field);
}

template <class V>
bool store(std::expected<V, std::string>&& taken, std::optional<V>& slot, std::string& error) {
  if (!taken) {
    error = std::move(taken.error());
    return false;
  }
  slot.emplace(std::move(*taken));
  return true;
}

template <class... P, std::size_t... I>
std::expected<std::tuple<value_t<P>...>, std::string> decode_all(const shell::Invoke& call,
                                                                 const std::tuple<P...>& params,
                                                                 std::index_sequence<I...>) {
  std::tuple<std::optional<value_t<P>>...> slots;
  std::string error;
  bool ok = true;
  ((ok = ok && store(take(std::get<I>(params), call), std::get<I>(slots), error)), ...);
  if (!ok) return std::unexpected(std::move(error));
  return std::tuple<value_t<P>...>(std::move(*std::get<I>(slots))...);
}

template <class... P>
std::expected<std::tuple<value_t<P>...>, std::string> decode_all(const shell::Invoke& call,
                                                                 const std::tuple<P...>& params) {
  return decode_all(call, params, std::index_sequence_for<P...>{});
}

// ---- the answer ----

template <class R>
shell::InvokeResult to_answer(R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, shell::InvokeResult>) {
    return std::forward<R>(result);
  } else if constexpr (is_expected<D>::value) {
    if (!result) return std::unexpected(std::string(std::move(result.error())));
    if constexpr (std::is_void_v<typename D::value_type>) {
      return nlohmann::ordered_json(nullptr);
    } else {
      return to_answer(std::move(*result));
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    return nlohmann::ordered_json(nullptr);
  } else {
    return base::json::to_json(result);
  }
}

// Runs the operation with the decoded values and turns what it returns into the answer.
template <class F, class Args>
shell::InvokeResult call_operation(F& fn, Args&& args) {
  using R = decltype(std::apply(fn, std::forward<Args>(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::forward<Args>(args));
    return nlohmann::ordered_json(nullptr);
  } else {
    return to_answer(std::apply(fn, std::forward<Args>(args)));
  }
}

// ---- describing parameters ----

template <class T>
struct strip_optional {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct strip_optional<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

template <class T>
std::optional<std::string> reader_error(const nlohmann::json& value) {
  auto read = base::json::read<T>(value);
  if (read) return std::nullopt;
  return std::move(read.error());
}

// The protocol's name of a type, a value of it and values that are not.
template <class U>
void describe_value(std::string_view type_override, std::string& type, nlohmann::json& example,
                    std::vector<nlohmann::json>& wrong) {
  using nlohmann::json;
  if constexpr (std::is_same_v<U, bool>) {
    type = "boolean";
    example = true;
    wrong = {"yes", 1};
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
    type = fmt::format("unsigned {}-bit integer", sizeof(U) * 8);
    example = 1;
    wrong = {-1, 1.5, "1"};
    if constexpr (sizeof(U) < 8) wrong.push_back(static_cast<std::uint64_t>(std::numeric_limits<U>::max()) + 1);
  } else if constexpr (std::is_integral_v<U>) {
    type = fmt::format("signed {}-bit integer", sizeof(U) * 8);
    example = 1;
    wrong = {1.5, "1"};
  } else if constexpr (std::is_floating_point_v<U>) {
    type = "number";
    example = 1.5;
    wrong = {"1", true};
  } else if constexpr (std::is_same_v<U, std::string>) {
    type = "string";
    example = "x";
    wrong = {5, false};
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    type = "any";
    example = json::object();
  } else if constexpr (base::json::traits::vector<U>::value) {
    using E = typename U::value_type;
    std::string element;
    json element_example;
    std::vector<json> element_wrong;
    describe_value<E>({}, element, element_example, element_wrong);
    type = std::is_same_v<E, std::string> ? std::string("list of strings") : "list of " + element;
    example = json::array();
    wrong = {"x"};
    if (!element_wrong.empty()) wrong.push_back(json::array({element_wrong.front()}));
  } else if constexpr (base::json::traits::string_map<U>::value) {
    type = "object of strings";
    example = json::object();
    wrong = {json::array(), json{{"a", 5}}};
  } else if constexpr (base::json::HasCustomRead<U>) {
    // A record or choice with reader hooks: name it with `type` and give an `example`.
    type = "value";
    example = json::object();
    wrong = {5, "no such value"};
  } else if constexpr (base::json::HasRecord<U>) {
    static constexpr auto rec = json_record(static_cast<const U*>(nullptr));
    type = std::string(rec.name);
    example = json::object();
    wrong = {5, "x"};
  } else if constexpr (base::json::HasChoices<U>) {
    static constexpr auto names = json_choices(static_cast<const U*>(nullptr));
    type = "choice";
    example = std::string(names[0]);
    wrong = {"no such choice", 5};
  } else {
    type = "value";
  }
  if (!type_override.empty()) type = std::string(type_override);
}

template <class T>
ParamInfo describe(const Json<T>& p) {
  using S = strip_optional<T>;
  ParamInfo info;
  info.source = Source::json;
  info.key = std::string(p.key);
  info.optional = S::optional;
  describe_value<typename S::type>(p.type, info.type, info.example, info.wrong);
  if (p.example) info.example = *p.example;
  if (!S::optional) info.wrong.push_back(nullptr);
  info.reader_error = &reader_error<T>;
  return info;
}
inline ParamInfo context_param(Source source, std::string_view key = {}) {
  ParamInfo info;
  info.source = source;
  info.key = std::string(key);
  return info;
}
inline ParamInfo describe(const AppHandle&) { return context_param(Source::app); }
inline ParamInfo describe(const Window&) { return context_param(Source::window); }
inline ParamInfo describe(const Webview&) { return context_param(Source::webview); }
inline ParamInfo describe(const Request&) { return context_param(Source::request); }
template <class T>
ParamInfo describe(const State<T>& p) {
  ParamInfo info = context_param(Source::state, p.field);
  if constexpr (std::is_default_constructible_v<T>) {
    info.provide_state = [](shell::App& app) {
      if (app.try_state<T>()) return true;
      return app.manage(std::make_shared<T>());
    };
  }
  return info;
}

template <class F, class... P>
CommandEntry make_entry(std::string_view name, Mode mode, const std::tuple<P...>& params) {
  static_assert(std::is_invocable_v<F&, value_t<P>...>,
                "the operation must take the decoded values in the order of the parameters");
  CommandEntry entry;
  entry.name = std::string(name);
  entry.mode = mode;
  std::apply([&](const auto&... p) { (entry.params.push_back(describe(p)), ...); }, params);
  entry.decode = [params](const shell::Invoke& call) -> std::expected<void, std::string> {
    auto args = decode_all(call, params);
    if (!args) return std::unexpected(std::move(args.error()));
    return {};
  };
  return entry;
}

template <class F, class... P>
CommandEntry answered_here(std::string_view name, Mode mode, F fn, P... params) {
  std::tuple<P...> list(std::move(params)...);
  CommandEntry entry = make_entry<F>(name, mode, list);
  entry.run = [fn = std::move(fn), list](shell::Invoke&& call) mutable {
    auto args = decode_all(call, list);
    if (!args) {
      call.responder.reject(std::move(args.error()));
      return;
    }
    call.responder.respond(call_operation(fn, std::move(*args)));
  };
  return entry;
}

}  // namespace detail

// A synchronous command: decoded and answered on the thread that delivers the call.
template <class F, class... P>
CommandEntry sync(std::string_view name, F fn, P... params) {
  return detail::answered_here(name, Mode::sync, std::move(fn), std::move(params)...);
}

// A synchronous command whose own handler answers the call: the row's parameters are decoded
// first (a failure is answered here and the handler does not run), then the whole call is
// handed over. For handlers that answer later, from a job of their own.
template <class... P>
CommandEntry delegated_sync(std::string_view name, void (*handler)(shell::Invoke), P... params) {
  std::tuple<P...> list(std::move(params)...);
  CommandEntry entry = detail::make_entry<decltype([](detail::value_t<P>...) {})>(name, Mode::sync, list);
  entry.run = [handler, list](shell::Invoke&& call) {
    if (auto args = detail::decode_all(call, list); !args) {
      call.responder.reject(std::move(args.error()));
      return;
    }
    handler(std::move(call));
  };
  return entry;
}

// A command answered inside the dispatcher (synchronous as well).
template <class F, class... P>
CommandEntry in_dispatcher(std::string_view name, F fn, P... params) {
  return detail::answered_here(name, Mode::dispatcher, std::move(fn), std::move(params)...);
}

}  // namespace app_lib::lib::commands
