#pragma once
// Process-wide logging facade. Modules log with their target (the module path, such as
// "app_lib::companion_core"); the program's logger installs the sink that decides what is kept.
// Without a sink, records are dropped.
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

// Installs (or, with an empty sink, removes) the process-wide sink.
void set_sink(Sink sink);
bool has_sink();
void write(Level level, std::string_view target, std::string message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (has_sink()) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (has_sink()) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (has_sink()) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (has_sink()) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace base::log
