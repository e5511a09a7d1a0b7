// The web UI's account token commands: read, store and remove the signed-in user's token.
#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/auth_token/signed_in.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

void register_auth_token_commands(CommandTable& table) {
  table.add(sync("get_auth_token", [](shell::App app) { return auth_token::load_token(app); }, AppHandle{}));
  table.add(async(
      "store_auth_token",
      [](shell::App app, std::string token) { return auth_token::store_signed_in_token(std::move(app), std::move(token)); },
      AppHandle{}, Json<std::string>{"token"}));
  table.add(async("clear_auth_token", [](shell::App app) { return auth_token::sign_out(std::move(app)); }, AppHandle{}));
}

}  // namespace app_lib::lib::commands
