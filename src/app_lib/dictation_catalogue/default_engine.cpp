#include "app_lib/dictation_catalogue/default_engine.hpp"

#include <sched.h>
#include <unistd.h>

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
