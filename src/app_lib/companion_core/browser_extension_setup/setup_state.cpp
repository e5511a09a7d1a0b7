#include "app_lib/companion_core/browser_extension_setup/setup_state.hpp"

#include <mutex>

namespace app_lib::companion_core::browser_extension_setup {

namespace {

struct ActiveSetup {
  base::text::Uuid id;
  CancelFlag cancel;
  std::optional<nlohmann::json> payload;
};

std::mutex setup_mutex;
std::optional<ActiveSetup> running;

}  // namespace

std::optional<nlohmann::json> current_setup() {
  std::lock_guard lock(setup_mutex);
  if (!running) return std::nullopt;
  return running->payload;
}

std::expected<void, std::string> cancel_setup(std::string_view setup_id) {
  auto id = base::text::parse_uuid(setup_id);
  if (!id) return std::unexpected(std::string(kInvalidSetup));
  std::lock_guard lock(setup_mutex);
  if (running && running->id == *id) running->cancel->store(true);
  return {};
}

std::expected<CancelFlag, Busy> begin_setup(const base::text::Uuid& id) {
  std::lock_guard lock(setup_mutex);
  if (running) return std::unexpected(Busy{});
  auto flag = std::make_shared<std::atomic<bool>>(false);
  running = ActiveSetup{id, flag, std::nullopt};
  return flag;
}

void publish_setup_state(const base::text::Uuid& id, nlohmann::json payload) {
  std::lock_guard lock(setup_mutex);
  if (running && running->id == id) running->payload = std::move(payload);
}

void finish_setup(const base::text::Uuid& id) {
  std::lock_guard lock(setup_mutex);
  if (running && running->id == id) running.reset();
}

}  // namespace app_lib::companion_core::browser_extension_setup
