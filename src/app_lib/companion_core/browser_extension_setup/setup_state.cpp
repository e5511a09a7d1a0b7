#include "app_lib/companion_core/browser_extension_setup/setup_state.hpp"

#include <mutex>

#include "base/text/uuid.hpp"

namespace app_lib::companion_core::browser_extension_setup {

namespace {

struct Running {
  std::string id;
  nlohmann::json state;
  bool cancel = false;
};

std::mutex setup_mutex;
std::optional<Running> running;

bool same_id(std::string_view a, std::string_view b) {
  auto ua = base::text::parse_uuid(a);
  auto ub = base::text::parse_uuid(b);
  return ua && ub && ua->canonical() == ub->canonical();
}

}  // namespace

std::optional<nlohmann::json> current_setup() {
  std::lock_guard lock(setup_mutex);
  if (!running) return std::nullopt;
  return running->state;
}

std::expected<void, std::string> cancel_setup(std::string_view setup_id) {
  if (!base::text::parse_uuid(setup_id)) return std::unexpected(std::string(kInvalidSetup));
  std::lock_guard lock(setup_mutex);
  if (running && same_id(running->id, setup_id)) running->cancel = true;
  return {};
}

void begin_setup(std::string id, nlohmann::json state) {
  std::lock_guard lock(setup_mutex);
  running = Running{std::move(id), std::move(state), false};
}

void update_setup(nlohmann::json state) {
  std::lock_guard lock(setup_mutex);
  if (running) running->state = std::move(state);
}

void end_setup() {
  std::lock_guard lock(setup_mutex);
  running.reset();
}

bool cancel_requested(std::string_view setup_id) {
  std::lock_guard lock(setup_mutex);
  return running && same_id(running->id, setup_id) && running->cancel;
}

}  // namespace app_lib::companion_core::browser_extension_setup
