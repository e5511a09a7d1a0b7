// First-run window commands whose handlers answer from the main thread.
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/first_run_records.hpp"
#include "app_lib/lib/window_roles.hpp"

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

}  // namespace

void register_first_run_commands(CommandTable& table) {
  table.add(delegated_async("set_first_run_window", &lib::set_first_run_window, Window{}, Json<bool>{"active"}));
  table.add(delegated_async("set_first_run_card_window", &lib::set_first_run_card_window, Window{},
                            Json<std::optional<CardRectArg>>{
                                "card", "CardRect", nlohmann::json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}},
                            Json<std::optional<bool>>{"prepareOnly"}));
  table.add(delegated_async("first_run_card_window_origin", &lib::first_run_card_window_origin, Window{}));
}

}  // namespace app_lib::lib::commands
