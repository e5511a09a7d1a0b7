#pragma once
// The desktop action executor on a real desktop, as the receiver hands actions to it: in a private
// data and config folder, with the desktop consent given.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/executor.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/app.hpp"

namespace desktop_real {

inline constexpr std::string_view kOwner = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class RealExecutor {
 public:
  explicit RealExecutor(std::string_view folder) : dir_(folder) {}

  // Empty when the executor is ready on `desktop`, else why it is not.
  // `clock`: the time limits of the reads under a point (none: the real clock).
  std::string start(std::shared_ptr<platform::desktop::Desktop> desktop, base::async::Clock* clock = nullptr) {
    if (!app_lib::desktop_consent::write_consent(app, true)) return "the consent could not be written";
    app_lib::companion_core::desktop_actions::ExecutorServices services;
    services.desktop = std::move(desktop);
    services.runtime = &rt;
    services.clock = clock;
    executor_ = std::make_unique<app_lib::companion_core::desktop_actions::Executor>(std::move(services));
    return {};
  }

  // One action of the execution `owner` (none: a request without one).
  app_lib::companion_core::desktop_actions::ActionResult run(std::string action, nlohmann::json params = nullptr,
                                                             std::optional<std::string> owner = std::string(kOwner)) {
    app_lib::companion_core::desktop_actions::DesktopRequest request{std::move(action), std::move(params),
                                                                     std::move(owner), std::nullopt, nullptr};
    return rt.block_on(app_lib::companion_core::desktop_actions::execute_desktop_action(*executor_, std::move(request), app));
  }

 private:
  peers::TempDir dir_;
  peers::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  peers::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};

 public:
  shell::App app{[] {
    shell::Context context;
    context.config.identifier = "ai.korvel.desktop.test";
    return context;
  }()};
  base::async::Runtime rt{{.workers = 2, .blocking = 2}};

 private:
  std::unique_ptr<app_lib::companion_core::desktop_actions::Executor> executor_;
};

}  // namespace desktop_real
