#pragma once
// The service's project record and the envelope its projects API wraps every answer in. Read
// strictly: a key given twice, a null where a text or flag belongs, a fraction in `sort_order`,
// or a project without `id` or `name` rejects the whole answer.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/read.hpp"

namespace app_lib::projects_cache {

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::string status;
  std::string color;
  bool is_pinned = false;
  std::int64_t sort_order = 0;
  bool is_home = false;
  bool parallel_sessions_enabled = false;
  nlohmann::json canvas_state;
  std::optional<std::uint8_t> wall_density;
  std::map<std::string, std::string> cli_logins;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Project&) const = default;
};

void json_read(const base::json::Node& node, Project& out);
void json_write(nlohmann::ordered_json& out, const Project& value);

// The `data` of an answer about projects; the envelope's `status` is dropped. Error: the
// reader's text.
std::expected<std::vector<Project>, std::string> read_project_list(std::string_view body);
std::expected<Project, std::string> read_project(std::string_view body);

// The fourteen keys in declaration order.
nlohmann::ordered_json project_json(const Project& project);
// {"projects": [...]} in list order.
nlohmann::ordered_json serialize_projects(const std::vector<Project>& projects);

}  // namespace app_lib::projects_cache
