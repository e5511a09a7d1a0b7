#pragma once
// Process-wide logging facade. Modules log with their target (the module path, such as
// "app_lib::companion_core"); the program's logger installs the sink that decides what is kept.
// Without a sink, warnings and errors still reach standard error (one line each, see
// `stderr_line`) and other records are dropped. A sink may come with a filter on level and
// target that is asked before a record is formatted, and the facade has a maximum level (Trace
// until the logger lowers it).
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;
// Decides, before formatting, whether a record of this level and target reaches the sink.
using Filter = bool (*)(Level level, std::string_view target);

// Installs (or, with an empty sink, removes) the process-wide sink.
void set_sink(Sink sink, Filter filter = nullptr);
// Installs the sink only when none is installed; answers whether it was installed.
bool try_set_sink(Sink sink, Filter filter = nullptr);
bool has_sink();

// The most detailed level that passes (Trace by default).
void set_max_level(Level level);
Level max_level();

// True when a record of this level and target would reach the sink (or, without a sink,
// standard error).
bool enabled(Level level, std::string_view target);

// `message` with the values of credentials written as "[redacted]": what follows "Bearer ",
// "Basic " or "Authorization: ", a URL's or form's token, key, secret, password, code or
// signature parameter, and a JSON member of such a name. Lines for standard error and the
// debug log pass through it.
std::string redact(std::string_view message);
// The standard-error line of a record: "[09:41:07.512] [warn] [module] message\n", with the
// local time of day, the lower-case level, the last "::" segment of the target and the
// redacted message.
std::string stderr_line(Level level, std::string_view target, std::string_view message);
void write(Level level, std::string_view target, std::string message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace base::log
