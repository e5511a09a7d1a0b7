#include "app_lib/projects_cache/project.hpp"

#include "base/json/record.hpp"

namespace app_lib::projects_cache {

namespace {

struct ProjectListResponse {
  std::optional<std::string> status;
  std::vector<Project> data;
};
struct ProjectResponse {
  std::optional<std::string> status;
  Project data;
};

}  // namespace

constexpr auto json_record(const Project*) {
  using T = Project;
  namespace j = base::json;
  return j::record<T>("Project", j::field<&T::id>("id"), j::field<&T::name>("name"),
                      j::field<&T::description>("description", j::defaulted), j::field<&T::status>("status", j::defaulted),
                      j::field<&T::color>("color", j::defaulted), j::field<&T::is_pinned>("is_pinned", j::defaulted),
                      j::field<&T::sort_order>("sort_order", j::defaulted), j::field<&T::is_home>("is_home", j::defaulted),
                      j::field<&T::parallel_sessions_enabled>("parallel_sessions_enabled", j::defaulted),
                      j::field<&T::canvas_state>("canvas_state", j::defaulted),
                      j::field<&T::wall_density>("wall_density", j::defaulted),
                      j::field<&T::cli_logins>("cli_logins", j::defaulted),
                      j::field<&T::created_at>("created_at", j::defaulted),
                      j::field<&T::updated_at>("updated_at", j::defaulted));
}

namespace {

constexpr auto json_record(const ProjectListResponse*) {
  using T = ProjectListResponse;
  namespace j = base::json;
  return j::record<T>("ApiResponse", j::field<&T::status>("status"), j::field<&T::data>("data"));
}
constexpr auto json_record(const ProjectResponse*) {
  using T = ProjectResponse;
  namespace j = base::json;
  return j::record<T>("ApiResponse", j::field<&T::status>("status"), j::field<&T::data>("data"));
}

}  // namespace

KORVEL_JSON_HOOKS(Project)

std::expected<std::vector<Project>, std::string> read_project_list(std::string_view body) {
  auto read = base::json::read_text<ProjectListResponse>(body);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->data);
}

std::expected<Project, std::string> read_project(std::string_view body) {
  auto read = base::json::read_text<ProjectResponse>(body);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->data);
}

nlohmann::ordered_json project_json(const Project& project) { return base::json::to_json(project); }

nlohmann::ordered_json serialize_projects(const std::vector<Project>& projects) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : projects) list.push_back(project_json(p));
  nlohmann::ordered_json out;
  out["projects"] = std::move(list);
  return out;
}

}  // namespace app_lib::projects_cache
