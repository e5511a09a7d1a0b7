// First-run window commands whose handlers answer from the main thread.
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/first_run_records.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/installer_handoff/receipt.hpp"
#include "app_lib/setup_window.hpp"
#include "app_lib/windows_overlay.hpp"

namespace app_lib::installer_handoff {

constexpr auto json_record(const RenderedRect*) {
  namespace j = base::json;
  using T = RenderedRect;
  return j::record<T>("RenderedRect", j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"));
}

}  // namespace app_lib::installer_handoff

namespace app_lib::lib::commands {

namespace {

using RehearsalState = std::shared_ptr<first_run_rehearsal::FirstRunRehearsal>;

// The `card` argument, read with the card record's own reader.
struct CardRectArg {
  CardRect rect;
};
void json_read(const base::json::Node& node, CardRectArg& out) {
  auto rect = read_card_rect(node.to_value());
  if (!rect) node.fail(std::move(rect.error()));
  out.rect = *rect;
}

// The owner check comes before the task is posted; the body repeats it on the main thread.
void set_setup_window(shell::Invoke call) {
  const auto& body = std::get<nlohmann::json>(call.body);
  const bool active = body.at("active").get<bool>();
  const auto id = body.at("presentationId").get<std::string>();
  if (auto guard = owner::require_setup_presenter(call.app, call.window_label); !guard) {
    call.responder.reject(guard.error());
    return;
  }
  if (id.empty() || id.size() > 200) {
    call.responder.reject(std::string("Invalid setup presentation identity"));
    return;
  }
  shell::App app = call.app;
  answer_on_main(call.app, call.responder, "Setup presentation was interrupted",
                 [app, caller = call.window_label, active, id]() mutable -> shell::InvokeResult {
                   auto r = setup_window::present_setup_window(app, caller, active, id);
                   if (!r) return std::unexpected(r.error());
                   return nullptr;
                 });
}

void setup_window_ready(shell::Invoke call) {
  const auto generation = std::get<nlohmann::json>(call.body).at("generation").get<std::uint64_t>();
  if (call.window_label != kSetupLabel) {
    call.responder.reject(std::string("Setup geometry requires the dedicated setup window"));
    return;
  }
  shell::App app = call.app;
  answer_on_main(call.app, call.responder, "Setup readiness was interrupted",
                 [app, caller = call.window_label, generation]() mutable -> shell::InvokeResult {
                   auto r = setup_window::show_when_ready(app, caller, generation);
                   if (!r) return std::unexpected(r.error());
                   return *r;
                 });
}

}  // namespace

void register_first_run_commands(CommandTable& table) {
  table.add(delegated_async("set_setup_window", &set_setup_window, Window{}, Json<bool>{"active"},
                            Json<std::string>{"presentationId"}));
  table.add(delegated_async("setup_window_ready", &setup_window_ready, Window{},
                            Json<std::uint64_t>{"generation", "unsigned 64-bit integer"}));
  table.add(delegated_async("set_first_run_window", &lib::set_first_run_window, Window{}, Json<bool>{"active"}));
  table.add(delegated_async("set_first_run_card_window", &lib::set_first_run_card_window, Window{},
                            Json<std::optional<CardRectArg>>{
                                "card", "CardRect", nlohmann::json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}},
                            Json<std::optional<bool>>{"prepareOnly"}));
  table.add(delegated_async("move_first_run_card_window", &lib::move_first_run_card_window, Window{},
                            Json<double>{"x"}, Json<double>{"y"}));
  table.add(sync(
      "first_run_presentation_update",
      [](CallingWindow window, RehearsalState state, std::string action, std::optional<std::uint32_t> display_id) {
        return windows_overlay::first_run_presentation_update(window.app, window.label, *state, action, display_id);
      },
      Window{}, State<first_run_rehearsal::FirstRunRehearsal>{"state"}, Json<std::string>{"action"},
      Json<std::optional<std::uint32_t>>{"displayId", "unsigned 32-bit integer"}));
  // Rehearsals are not offered on this desktop: the answer is always false.
  table.add(async(
      "first_run_rehearsal_ready",
      [](CallingWindow, RehearsalState, std::optional<installer_handoff::RenderedRect>) { return false; }, Window{},
      State<first_run_rehearsal::FirstRunRehearsal>{"state"},
      Json<std::optional<installer_handoff::RenderedRect>>{
          "surfaceRect", "RenderedRect", nlohmann::json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}));
  table.add(delegated_async("first_run_card_window_origin", &lib::first_run_card_window_origin, Window{}));
}

}  // namespace app_lib::lib::commands
