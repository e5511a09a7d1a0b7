// Files the user handed to a window (dropped, picked or on the clipboard), read by that window's
// page.
#include "app_lib/dropped_files/dropped_files.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "base/async/clock.hpp"

namespace app_lib::lib::commands {

namespace {

namespace df = dropped_files;
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// A drop may be registered a moment after the page asks: five more takes, 10 ms apart.
boost::asio::awaitable<Answer> read_dropped_file(CallingWindow window, std::shared_ptr<df::DroppedFiles> table,
                                                 std::string path) {
  std::expected<df::GrantValue, std::string> grant = std::unexpected(std::string(df::kDropAgain));
  for (int attempt = 0; attempt < 6; ++attempt) {
    grant = table->take_grant(window.label, path);
    if (grant || grant.error() != df::kDropAgain || attempt == 5) break;
    auto sleeping = base::async::real_clock().sleep_for(std::chrono::milliseconds(10));
    co_await std::move(sleeping);
  }
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  if (auto* text = std::get_if<std::string>(&*grant)) co_return std::unexpected(*text);
  const df::OpenFile file = std::get<df::OpenFile>(*grant);
  try {
    auto reading = base::async::run_blocking([&] { return df::read_granted_file(file, path); });
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(df::kReadFailed));
  }
}

boost::asio::awaitable<Answer> read_clipboard_files(CallingWindow window) {
  try {
    auto reading = base::async::run_blocking(
        [&] { return df::read_clipboard_files(window.label, [] { return df::read_clipboard_file_list(); }); });
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(df::kClipboardReadFailed));
  }
}

}  // namespace

void register_dropped_file_commands(CommandTable& table) {
  table.add(async("read_dropped_file", &read_dropped_file, Window{}, State<df::DroppedFiles>{"state"},
                  Json<std::string>{"path"}));
  table.add(async("read_clipboard_files", &read_clipboard_files, Window{}));
}

}  // namespace app_lib::lib::commands
