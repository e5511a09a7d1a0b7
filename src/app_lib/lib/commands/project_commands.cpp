// The projects list of the signed-in account and the project updates, as the web UI's commands.
#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/projects_cache/projects_cache.hpp"
#include "shell/app.hpp"

namespace app_lib::lib::commands {

namespace {

namespace pc = projects_cache;
using Task = boost::asio::awaitable<std::expected<void, std::string>>;

pc::TokenRead token_of(shell::App app) {
  return [app]() { return auth_token::load_token(app); };
}

pc::Notify notify_of(shell::App app) {
  return [app]() mutable { (void)app.emit(std::string(pc::kChangedEvent), nlohmann::ordered_json(nullptr)); };
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_projects(
    shell::App app, std::shared_ptr<pc::ProjectsCache> cache, std::string api_url) {
  auto getting = pc::get_projects(std::move(cache), token_of(app), std::move(api_url));
  co_return co_await std::move(getting);
}

Task ensure_projects_fresh(shell::App app, std::shared_ptr<pc::ProjectsCache> cache, std::string api_url) {
  auto ensuring = pc::ensure_projects_fresh(std::move(cache), token_of(app), notify_of(app), std::move(api_url));
  co_return co_await std::move(ensuring);
}

boost::asio::awaitable<void> invalidate_projects_cache(shell::App app, std::shared_ptr<pc::ProjectsCache> cache) {
  auto invalidating = pc::invalidate_and_notify(std::move(cache), notify_of(app));
  co_await std::move(invalidating);
}

// An update of one project's fields, then the list forgotten and the web UI told.
Task update(shell::App app, std::shared_ptr<pc::ProjectsCache> cache, std::string api_url, std::string project_id,
            nlohmann::json body) {
  auto token = auth_token::load_token(app);
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!*token) co_return std::unexpected(std::string(pc::kNoToken));
  auto updating = pc::update_project(*cache, std::move(api_url), std::move(**token), std::move(project_id), std::move(body));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  auto invalidating = pc::invalidate_and_notify(std::move(cache), notify_of(app));
  co_await std::move(invalidating);
  co_return std::expected<void, std::string>{};
}

Task rename_project(shell::App app, std::shared_ptr<pc::ProjectsCache> cache, std::string api_url,
                    std::string project_id, std::string name) {
  return update(std::move(app), std::move(cache), std::move(api_url), std::move(project_id), {{"name", std::move(name)}});
}

Task toggle_project_pinned(shell::App app, std::shared_ptr<pc::ProjectsCache> cache, std::string api_url,
                           std::string project_id, bool is_pinned) {
  return update(std::move(app), std::move(cache), std::move(api_url), std::move(project_id), {{"is_pinned", is_pinned}});
}

Task update_project_color(shell::App app, std::shared_ptr<pc::ProjectsCache> cache, std::string api_url,
                          std::string project_id, std::string color) {
  return update(std::move(app), std::move(cache), std::move(api_url), std::move(project_id), {{"color", std::move(color)}});
}

// A new project, then the list forgotten and the web UI told; its record is the answer.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> create_project(
    shell::App app, std::shared_ptr<pc::ProjectsCache> cache, std::string api_url, std::string name) {
  using Result = std::expected<nlohmann::ordered_json, std::string>;
  auto token = auth_token::load_token(app);
  if (!token) co_return Result(std::unexpected(std::move(token.error())));
  if (!*token) co_return Result(std::unexpected(std::string(pc::kNoToken)));
  auto creating = pc::create_project(*cache, std::move(api_url), std::move(**token), std::move(name));
  auto created = co_await std::move(creating);
  if (!created) co_return Result(std::unexpected(std::move(created.error())));
  auto invalidating = pc::invalidate_and_notify(std::move(cache), notify_of(app));
  co_await std::move(invalidating);
  co_return Result(pc::project_json(*created));
}

// The service archives the project; then the list forgotten and the web UI told.
Task delete_project(shell::App app, std::shared_ptr<pc::ProjectsCache> cache, std::string api_url,
                    std::string project_id) {
  auto token = auth_token::load_token(app);
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!*token) co_return std::unexpected(std::string(pc::kNoToken));
  auto deleting = pc::delete_project(*cache, std::move(api_url), std::move(**token), std::move(project_id));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  auto invalidating = pc::invalidate_and_notify(std::move(cache), notify_of(app));
  co_await std::move(invalidating);
  co_return std::expected<void, std::string>{};
}

}  // namespace

void register_project_commands(CommandTable& table) {
  const State<pc::ProjectsCache> cache{"state"};
  table.add(async("get_projects", &get_projects, AppHandle{}, cache, Json<std::string>{"apiUrl"}));
  table.add(async("ensure_projects_fresh", &ensure_projects_fresh, AppHandle{}, cache, Json<std::string>{"apiUrl"}));
  table.add(async("invalidate_projects_cache", &invalidate_projects_cache, AppHandle{}, cache));
  table.add(async("create_project", &create_project, AppHandle{}, cache, Json<std::string>{"apiUrl"},
                  Json<std::string>{"name"}));
  table.add(async("delete_project", &delete_project, AppHandle{}, cache, Json<std::string>{"apiUrl"},
                  Json<std::string>{"projectId"}));
  table.add(async("rename_project", &rename_project, AppHandle{}, cache, Json<std::string>{"apiUrl"},
                  Json<std::string>{"projectId"}, Json<std::string>{"name"}));
  table.add(async("toggle_project_pinned", &toggle_project_pinned, AppHandle{}, cache, Json<std::string>{"apiUrl"},
                  Json<std::string>{"projectId"}, Json<bool>{"isPinned"}));
  table.add(async("update_project_color", &update_project_color, AppHandle{}, cache, Json<std::string>{"apiUrl"},
                  Json<std::string>{"projectId"}, Json<std::string>{"color"}));
}

}  // namespace app_lib::lib::commands
