#include "app_lib/companion_core/execution_trace.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async/clock.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::execution_trace {

namespace {

constexpr std::string_view kTarget = "app_lib::companion_core::execution_trace";
using TimePoint = base::async::Clock::TimePoint;

struct TraceRecord {
  std::map<std::string, TimePoint> marks;
  TimePoint started;
};

struct TraceTable {
  std::mutex mutex;
  std::map<std::string, TraceRecord> records;
};

TraceTable& table() {
  static auto* t = new TraceTable();
  return *t;
}

unsigned long long elapsed_ms(TimePoint from, TimePoint to) {
  if (to <= from) return 0;
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

bool is_enabled() {
  const char* v = std::getenv("KORVEL_EXECUTION_TRACE");
  if (!v) return false;
  std::string_view s(v);
  if (s == "1") return true;
  if (s.size() != 4) return false;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == "true";
}

std::string short_execution_id(const std::string& id) {
  if (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) return id.substr(0, 8);
  return id;
}

void checkpoint(const std::string& execution_id, std::string_view name, base::async::Clock& clock) {
  if (!is_enabled() || execution_id.empty()) return;
  const auto now = clock.now();
  const std::string full = fmt::format("{}{}", kMarkPrefix, name);
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto [it, created] = t.records.try_emplace(execution_id);
  if (created) it->second.started = now;
  if (!it->second.marks.emplace(full, now).second) return;
  base::log::info(kTarget, "{} checkpoint execution_id={} name={} elapsed_ms={}", kTag, short_execution_id(execution_id),
                  full, elapsed_ms(it->second.started, now));
}

void checkpoint(const std::string& execution_id, std::string_view name) {
  checkpoint(execution_id, name, base::async::real_clock());
}

void finish(const std::string& execution_id, std::string_view status) {
  if (!is_enabled() || execution_id.empty()) return;
  TraceRecord record;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.records.find(execution_id);
    if (it == t.records.end()) return;
    record = std::move(it->second);
    t.records.erase(it);
  }
  std::vector<std::string> parts;
  for (const auto& [name, at] : record.marks)  // std::map: ascending byte order
    parts.push_back(fmt::format("{}={}ms", name, elapsed_ms(record.started, at)));
  base::log::info(kTarget, "{} summary execution_id={} status={} {}", kTag, short_execution_id(execution_id), status,
                  fmt::join(parts, " "));
}

}  // namespace app_lib::companion_core::execution_trace
