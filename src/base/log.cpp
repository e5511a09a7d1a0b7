#include "base/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>

namespace base::log {
namespace {
// The slot of the sink and its lock live until the process ends, never destroyed: threads that
// are still running while the process exits (detached workers, the runtime's threads) may log
// after static destruction began, and must not copy a destroyed sink.
// (Made on first use, so that a record written by another unit's static initialiser finds them.)
std::mutex& sink_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<const Sink>& sink_slot() {
  static auto* slot = new std::shared_ptr<const Sink>;
  return *slot;
}
std::atomic<bool> g_has_sink{false};
std::atomic<Filter> g_filter{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Trace)};

// ASCII only, as the "C" locale has it, without a call into the locale for every character: the
// redaction runs over every line that is written.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

// A parameter or member name whose value is a credential (or what a user typed to an agent).
// The short names count only as a URL's parameters and JSON members (`strict`): "key=" in a
// sentence is a runtime's key.
bool secret_name(std::string_view name, bool strict) {
  // Lower-cased into a buffer on the stack; the rare longer name takes the heap.
  char small[256];
  std::string large;
  std::string_view n;
  if (name.size() <= sizeof small) {
    for (std::size_t i = 0; i < name.size(); ++i) small[i] = lower(name[i]);
    n = std::string_view(small, name.size());
  } else {
    large.reserve(name.size());
    for (char c : name) large += lower(c);
    n = large;
  }
  static constexpr std::string_view kParts[] = {"token", "secret", "password", "passwd", "api_key", "apikey", "signature"};
  static constexpr std::string_view kWholes[] = {"key", "code", "sig", "auth", "authorization", "cookie", "prompt"};
  if (n.ends_with("tokens")) return false;  // counts of model tokens
  // Every part is at least five characters long.
  if (n.size() >= 5) {
    for (std::string_view part : kParts)
      if (n.find(part) != std::string_view::npos) return true;
  }
  if (!strict) return false;
  for (std::string_view whole : kWholes)
    if (n == whole) return true;
  return false;
}

// The characters of names and words, looked up: the redaction tests every character of a line.
constexpr auto kNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = is_alnum(static_cast<char>(c)) || c == '_' || c == '-';
  return table;
}();
constexpr bool name_char(char c) { return kNameChars[static_cast<unsigned char>(c)]; }

// The end of a value that starts at `at` and runs to one of `stops` (or a blank or the end).
std::size_t value_end(std::string_view text, std::size_t at, std::string_view stops) {
  while (at < text.size() && stops.find(text[at]) == std::string_view::npos && !is_space(text[at])) ++at;
  return at;
}

void write_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // a missing or failing standard error drops the line
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void install_locked(Sink sink, Filter filter) {
  auto& slot = sink_slot();
  slot = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_filter.store(slot ? filter : nullptr, std::memory_order_release);
  g_has_sink.store(slot != nullptr, std::memory_order_release);
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_sink(Sink sink, Filter filter) {
  std::lock_guard lock(sink_mutex());
  install_locked(std::move(sink), filter);
}

bool try_set_sink(Sink sink, Filter filter) {
  std::lock_guard lock(sink_mutex());
  if (sink_slot() || !sink) return false;
  install_locked(std::move(sink), filter);
  return true;
}

bool has_sink() { return g_has_sink.load(std::memory_order_acquire); }

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_release);
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_acquire)); }

bool enabled(Level level, std::string_view target) {
  if (!has_sink()) return level <= Level::Warn;
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  Filter filter = g_filter.load(std::memory_order_acquire);
  return filter == nullptr || filter(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level, target)) return;
  // Without a sink the line goes straight to standard error: no lock shared by every thread.
  if (!has_sink()) {
    if (level <= Level::Warn) write_stderr(stderr_line(level, target, message));
    return;
  }
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) {
    if (level <= Level::Warn) write_stderr(stderr_line(level, target, message));
    return;
  }
  try {
    (*sink)(Record{level, target, message});
  } catch (...) {
    // A failing sink must never take down the caller.
  }
}

namespace {

void redact_into(std::string& out, std::string_view text) {
  // The text is copied in the pieces between redactions: `kept` is where the uncopied part begins.
  std::size_t i = 0;
  std::size_t kept = 0;
  auto redact_to = [&](std::size_t from, std::size_t end) {
    out.append(text.substr(kept, from - kept));
    out += "[redacted]";
    kept = i = end;
  };
  while (i < text.size()) {
    // A run of characters that cannot start a word or a name.
    if (!name_char(text[i])) {
      ++i;
      while (i < text.size() && !name_char(text[i])) ++i;
      continue;
    }
    // "Bearer x", and all of "Authorization: x" up to a quote, comma, semicolon or the line's end
    const bool word_start = i == 0 || !name_char(text[i - 1]);
    const char first = lower(text[i]);
    if (word_start && first == 'b' && starts_with_nocase(text, i, "bearer ")) {
      std::size_t after = i + 7;
      std::size_t end = value_end(text, after, "\"',;&");
      if (end > after) redact_to(after, end);
      else i = after;
      continue;
    }
    if (word_start && first == 'a' &&
        (starts_with_nocase(text, i, "authorization: ") || starts_with_nocase(text, i, "authorization="))) {
      std::size_t after = i + 14;
      while (after < text.size() && text[after] == ' ') ++after;
      std::size_t end = after;
      while (end < text.size() && std::string_view("\"',;\r\n").find(text[end]) == std::string_view::npos) ++end;
      if (end > after) redact_to(after, end);
      else i = after;
      continue;
    }
    // name=value after ?, & or a blank, and "name": "value" (JSON)
    if (word_start) {
      std::size_t end = i;
      while (end < text.size() && name_char(text[end])) ++end;
      std::string_view name = text.substr(i, end - i);
      bool quoted = i > 0 && text[i - 1] == '"' && end < text.size() && text[end] == '"';
      bool parameter = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
      // Only a quoted member or a name=value pair is ever redacted: other words skip the name check.
      const bool assigned = end < text.size() && text[end] == '=';
      if ((quoted || assigned) && secret_name(name, quoted || parameter || i == 0)) {
        if (quoted) {
          std::size_t v = end + 1;
          while (v < text.size() && (text[v] == ' ' || text[v] == ':')) ++v;
          if (v < text.size() && text[v] == '"' && text.substr(end + 1, v - end - 1).find(':') != std::string_view::npos) {
            std::size_t close = v + 1;
            while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
            redact_to(v + 1, std::min(close, text.size()));
            continue;
          }
        } else if (assigned) {
          std::size_t v_end = value_end(text, end + 1, "&#\"'");
          if (v_end > end + 1) {
            redact_to(end + 1, v_end);
            continue;
          }
        }
      }
      i = end;
      continue;
    }
    ++i;
  }
  out.append(text.substr(kept));
}

}  // namespace

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  redact_into(out, text);
  return out;
}

namespace {

// The local time of day of `secs`; the last second converted on this thread is kept, so that a
// burst of lines converts (and takes the C library's time zone lock) once a second.
const std::tm& local_time(std::time_t secs) {
  struct Last {
    std::time_t secs = -1;
    std::tm tm{};
  };
  thread_local Last last;
  if (last.secs != secs) {
    last.tm = std::tm{};
    ::localtime_r(&secs, &last.tm);
    last.secs = secs;
  }
  return last.tm;
}

void two_digits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string stderr_line(Level level, std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::tm& tm = local_time(static_cast<std::time_t>(ms / 1000));
  std::string_view lowered = "info";
  switch (level) {
    case Level::Error: lowered = "error"; break;
    case Level::Warn: lowered = "warn"; break;
    case Level::Info: break;
    case Level::Debug: lowered = "debug"; break;
    case Level::Trace: lowered = "trace"; break;
  }
  const auto cut = target.rfind("::");
  const std::string_view module = cut == std::string_view::npos ? target : target.substr(cut + 2);
  std::string line;
  line.reserve(32 + module.size() + message.size());
  const int millis = static_cast<int>(ms % 1000);
  line += '[';
  two_digits(line, tm.tm_hour);
  line += ':';
  two_digits(line, tm.tm_min);
  line += ':';
  two_digits(line, tm.tm_sec);
  line += '.';
  line += static_cast<char>('0' + millis / 100);
  two_digits(line, millis);
  line += "] [";
  line += lowered;
  line += "] [";
  line += module;
  line += "] ";
  redact_into(line, message);
  line += '\n';
  return line;
}

}  // namespace base::log
