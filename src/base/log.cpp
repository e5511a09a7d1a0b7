#include "base/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace base::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
std::atomic<bool> g_has_sink{false};
std::atomic<Filter> g_filter{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Trace)};

void install_locked(Sink sink, Filter filter) {
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_filter.store(g_sink ? filter : nullptr, std::memory_order_release);
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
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
  std::lock_guard lock(g_mutex);
  install_locked(std::move(sink), filter);
}

bool try_set_sink(Sink sink, Filter filter) {
  std::lock_guard lock(g_mutex);
  if (g_sink || !sink) return false;
  install_locked(std::move(sink), filter);
  return true;
}

bool has_sink() { return g_has_sink.load(std::memory_order_acquire); }

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_release);
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_acquire)); }

bool enabled(Level level, std::string_view target) {
  if (!has_sink()) return false;
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  Filter filter = g_filter.load(std::memory_order_acquire);
  return filter == nullptr || filter(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level, target)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (!sink) return;
  try {
    (*sink)(Record{level, target, message});
  } catch (...) {
    // A failing sink must never take down the caller.
  }
}

}  // namespace base::log
