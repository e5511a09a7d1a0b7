#include "app_lib/dictation_catalogue/default_engine.hpp"

#include <mutex>

#include <sched.h>
#include <unistd.h>

#include "base/log.hpp"
#include "app_lib/dictation_catalogue/catalogue.hpp"

namespace app_lib::dictation_default {

std::atomic<bool> on_device_failed{false};

std::string engine_for(unsigned processors, std::uint64_t memory_bytes, bool failed, bool model_ready) {
  if (failed || !model_ready) return "system";
  return processors >= kMinProcessors && memory_bytes >= kMinMemoryBytes ? "whisper" : "system";
}

std::string default_engine() {
  unsigned processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<unsigned>(CPU_COUNT(&set));
  const bool failed = on_device_failed.load();
  const bool ready = !failed && dictation_catalogue::any_model_ready();
  std::uint64_t memory = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return engine_for(processors, memory, failed, ready);
}

}  // namespace app_lib::dictation_default

namespace app_lib::dictation_engine_windows {

namespace {

constexpr std::string_view kLog = "app_lib::dictation_engine_windows";

std::mutex g_routing;  // the dictation routing lock
std::mutex g_pending_mutex;
std::optional<std::string> g_pending;
std::mutex g_active_mutex;
std::optional<std::string> g_active;
std::mutex g_discard_mutex;
std::function<void()> g_discard;

}  // namespace

void set_pending_route(std::optional<std::string> engine) {
  std::lock_guard routing(g_routing);
  std::lock_guard lock(g_pending_mutex);
  g_pending = std::move(engine);
}

std::optional<std::string> pending_route() {
  std::lock_guard lock(g_pending_mutex);
  return g_pending;
}

void set_active_route(std::optional<std::string> route) {
  std::lock_guard lock(g_active_mutex);
  g_active = std::move(route);
}

std::optional<std::string> active_route() {
  std::lock_guard lock(g_active_mutex);
  return g_active;
}

void clear_active_route() { set_active_route(std::nullopt); }

void set_discard_one_shot(std::function<void()> discard) {
  std::lock_guard lock(g_discard_mutex);
  g_discard = std::move(discard);
}

std::expected<void, std::string> claim_dictation_route() {
  std::lock_guard routing(g_routing);
  clear_active_route();
  std::optional<std::string> pending;
  {
    std::lock_guard lock(g_pending_mutex);
    pending.swap(g_pending);
  }
  if (pending && *pending == "whisper") {
    std::function<void()> discard;
    {
      std::lock_guard lock(g_discard_mutex);
      discard = g_discard;
    }
    if (discard) discard();
    base::log::info(kLog, "dictation: discarded a one-shot recording live mode took over");
  }
  return {};
}

}  // namespace app_lib::dictation_engine_windows
