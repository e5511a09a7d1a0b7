// First-run window commands whose handlers answer from the main thread.
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/first_run_records.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/setup_window.hpp"

namespace app_lib::lib::commands {

namespace {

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
  table.add(delegated_async("first_run_card_window_origin", &lib::first_run_card_window_origin, Window{}));
}

}  // namespace app_lib::lib::commands
