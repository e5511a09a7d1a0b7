#include "platform/pulse_library.hpp"

#include <atomic>

#include "platform/shared_library.hpp"

namespace platform {

namespace {
std::atomic<const PulseLibrary*> g_loaded{nullptr};
}  // namespace

std::expected<const PulseLibrary*, std::string> load_pulse() {
  static const auto loaded = []() -> std::expected<PulseLibrary, std::string> {
    auto library = SharedLibrary::open("libpulse.so.0", "The sound server", "libpulse0");
    if (!library) return std::unexpected(library.error());
    PulseLibrary t;
#define KORVEL_PULSE_BIND(name) \
  if (auto bound = library->bind(t.name, #name); !bound) return std::unexpected(bound.error());
    KORVEL_PULSE_FUNCTIONS(KORVEL_PULSE_BIND)
#undef KORVEL_PULSE_BIND
    return t;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  g_loaded.store(&*loaded, std::memory_order_release);
  return &*loaded;
}

const PulseLibrary& pa() { return *g_loaded.load(std::memory_order_acquire); }

}  // namespace platform
