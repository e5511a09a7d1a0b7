// What an extension sends the hub (hellos, focus reports, pop-up reports, replies) and the
// browser link's settings files. The input is cut at "\n--\n" into messages; a first piece that
// starts with "F" is instead the text of the settings files. Invariants: the hub never throws,
// a reply completes at most the request it names, and no record from a file breaks the reader.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/popups.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "fuzz_support.hpp"

namespace {

namespace kb = app_lib::companion_core::korvel_browser;
namespace fs = std::filesystem;

struct Sink final : kb::hub::OutgoingQueue {
  bool is_closed() const override { return false; }
  bool push(kb::hub::Frame) override { return true; }
};

const fs::path& folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("korvel-fuzz-browser-" + std::to_string(::getpid()));
    fs::create_directories(d);
    kb::settings::remember_app_data_dir_path(d);
    return d;
  }();
  return dir;
}

void files(std::string_view text) {
  for (const char* name : {kb::settings::kLaneFile, kb::settings::kDisconnectedFile, kb::popups::kPopupsFile,
                           kb::popups::kHintFile}) {
    std::ofstream(folder() / name, std::ios::binary | std::ios::trunc) << text;
  }
  (void)kb::settings::read_lane_settings();
  auto set = kb::settings::read_disconnected_extensions();
  fuzz::check(set.size() <= 15, "more browsers than the catalogue has");
  (void)kb::popups::read_close_popups();
  (void)kb::popups::read_popups_hint(folder() / kb::popups::kHintFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  base::log::set_sink({});
  (void)folder();
  const auto pieces = fuzz::split(fuzz::text(data, size), "\n--\n");
  if (!pieces.empty() && pieces[0].starts_with("F")) {
    files(pieces[0].substr(1));
    return 0;
  }
  auto hub = std::make_shared<kb::hub::BrowserHub>();
  auto queue = std::make_shared<Sink>();
  auto a = hub->register_host({"/usr/lib/chromium/chromium", "Chromium", 1, 2, false}, queue);
  auto b = hub->register_host({"/opt/google/chrome/chrome", "Google Chrome", 3, 4, true}, queue);
  hub->record_hello(a.host_id(), {{"hello", true}});
  std::vector<base::async::OneshotReceiver<kb::hub::BrowserReply>> replies;
  for (std::uint64_t id = 0; id < 4; ++id) {
    auto [tx, rx] = base::async::oneshot<kb::hub::BrowserReply>();
    (void)hub->send_and_register(kb::hub::HostSelector::Host(a.host_id()), id, "tabs", nlohmann::json::object(), tx);
    replies.push_back(std::move(rx));
  }
  for (std::string_view piece : pieces) {
    auto body = kb::host_channel::parse_frame_body(
        std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    if (!body) continue;
    const std::size_t before = hub->pending_count();
    hub->handle_host_message(a.host_id(), *body, piece.size() + 4);
    hub->handle_host_message(b.host_id(), *body, piece.size() + 4);
    fuzz::check(hub->pending_count() + 1 >= before, "one message completed two requests");
    kb::popups::on_popup_seen(*body);
    kb::popups::on_popup_cleared(*body);
    (void)hub->list_hosts();
    (void)hub->best_host({1, 3});
  }
  return 0;
}
