#include "app_lib/companion_core/runtime_models/opencode.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app_lib/companion_core/runtime_models.hpp"
#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::runtime_models::opencode {

namespace {

using nlohmann::json;

constexpr std::string_view kManagedKeysVariable = "KORVEL_MANAGED_ENV_KEYS";
constexpr std::string_view kRemovable[] = {"OPENROUTER_API_KEY", "OPENROUTER_API_BASE",
                                           "KORVEL_OPENCODE_OPENROUTER_MODEL"};

bool model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

bool is_model_line(std::string_view id) {
  if (id.empty() || id.size() > 200 || !std::all_of(id.begin(), id.end(), model_char)) return false;
  const std::size_t slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view rest = id.substr(slash + 1);
  if (rest.empty() || rest.front() == '/' || rest.back() == '/' || rest.find("//") != std::string_view::npos) return false;
  return true;
}

json new_entry(const std::string& id) {
  const std::string short_name = id.substr(id.rfind('/') + 1);
  json model = json::object();
  model["id"] = id;
  model["free"] = short_name.ends_with("-free") || short_name.ends_with(":free") || id == "opencode/big-pickle";
  model["provider"] = id.substr(0, id.find('/'));
  model["display_name"] = display_name_from_slug(short_name);
  model["context_window"] = 0;
  model["reasoning_efforts"] = json::array();
  model["aliases"] = json::array();
  return model;
}

void apply_block(json& model, const json& block) {
  if (!block.is_object()) return;
  if (auto name = block.find("name"); name != block.end() && name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    if (!text.empty() && text.size() <= 200) model["display_name"] = text;
  }
  const json::json_pointer context("/limit/context");
  if (block.contains(context)) {
    const auto& v = block.at(context);
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) model["context_window"] = v;
  }
  const json::json_pointer image("/capabilities/input/image");
  if (block.contains(image) && block.at(image).is_boolean()) model["image_input"] = block.at(image);
}

}  // namespace

void remove_managed_env(base::process::Command& command, const std::optional<std::string>& managed_keys) {
  command.remove_env(std::string(kManagedKeysVariable));
  if (!managed_keys) return;
  auto parsed = base::json::parse_outside(*managed_keys);
  if (!parsed || !parsed->is_array()) return;
  for (const auto& name : *parsed)
    if (!name.is_string()) return;
  for (std::string_view removable : kRemovable)
    if (std::find(parsed->begin(), parsed->end(), json(removable)) != parsed->end())
      command.remove_env(std::string(removable));
}

std::vector<json> parse_models(std::string_view output) {
  std::vector<json> out;
  std::set<std::string> seen;
  std::optional<std::string> block;
  bool marker = false;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? output.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (block) {
      block->append(line);
      block->push_back('\n');
      if (line == "}") {
        auto parsed = base::json::parse_outside(*block);
        if (parsed && marker && !out.empty()) {
          try {
            apply_block(out.back(), *parsed);
          } catch (const std::exception&) {
          }
        }
        block.reset();
        marker = false;
      }
      continue;
    }
    if (line == "{") {
      block = std::string("{\n");
      continue;
    }
    marker = false;
    const std::string_view id = base::text::trim_white_space(line);
    if (!is_model_line(id)) continue;
    if (!seen.insert(std::string(id)).second) continue;
    out.push_back(new_entry(std::string(id)));
    marker = true;
  }
  return out;
}

boost::asio::awaitable<std::vector<json>> load_models(std::string executable, base::async::Clock& clock) {
  base::process::Command cmd({std::move(executable), "models", "--pure", "--verbose"});
  cmd.search_path = false;
  std::optional<std::string> managed;
  if (const char* v = std::getenv(std::string(kManagedKeysVariable).c_str()); v && base::text::is_valid_utf8(v))
    managed = std::string(v);
  remove_managed_env(cmd, managed);
  base::process::without_console_window(cmd);
  base::process::CaptureLimits limits;
  limits.timeout = kModelsLimit;
  limits.max_output = kMaxOutputBytes;
  auto capturing = base::process::capture(std::move(cmd), std::move(limits), clock);
  auto captured = co_await std::move(capturing);
  if (!captured || captured->timed_out || !captured->status.success()) {
    base::log::debug(kTarget, "Personal OpenCode model discovery unavailable");
    co_return std::vector<json>{};
  }
  co_return parse_models(base::text::decode_utf8_lossy(captured->out));
}

}  // namespace app_lib::companion_core::runtime_models::opencode
