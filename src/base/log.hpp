#pragma once
// Process-wide logging facade. Modules log with their target (the module path, such as
// "app_lib::companion_core"); the program's logger installs the sink that decides what is kept.
// Without a sink, records are dropped. A sink may come with a filter on level and target that
// is asked before a record is formatted, and the facade has a maximum level (Trace until the
// logger lowers it).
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

// True when a record of this level and target would reach the sink.
bool enabled(Level level, std::string_view target);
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
