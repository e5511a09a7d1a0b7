#include "app_lib/companion_core/desktop_actions/window_params.hpp"

#include <algorithm>

#include "app_lib/companion_core/desktop_actions/reading.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

constexpr auto json_record(const WindowIdParams*) {
  using T = WindowIdParams;
  return j::record<T>("WindowIdParams", j::field<&T::window_id>("window_id"));
}

constexpr auto json_record(const ArrangeParams*) {
  using T = ArrangeParams;
  return j::record<T>("ArrangeParams", j::field<&T::window_id>("window_id"), j::field<&T::preset>("preset"),
                      j::field<&T::screen_id>("screen_id", j::defaulted));
}

constexpr auto json_record(const SetFrameParams*) {
  using T = SetFrameParams;
  return j::record<T>("SetFrameParams", j::field<&T::window_id>("window_id"), j::field<&T::screen_id>("screen_id"),
                      j::field<&T::x>("x"), j::field<&T::y>("y"), j::field<&T::width>("width"),
                      j::field<&T::height>("height"));
}

constexpr auto json_record(const MoveToScreenParams*) {
  using T = MoveToScreenParams;
  return j::record<T>("MoveToScreenParams", j::field<&T::window_id>("window_id"),
                      j::field<&T::screen_id>("screen_id"), j::field<&T::placement>("placement", j::defaulted));
}

constexpr auto json_record(const OpenUrlParams*) {
  using T = OpenUrlParams;
  return j::record<T>("OpenUrlParams", j::field<&T::url>("url"), j::field<&T::width>("width", j::defaulted),
                      j::field<&T::height>("height", j::defaulted),
                      j::field<&T::screen_id>("screen_id", j::defaulted),
                      j::field<&T::placement>("placement", j::defaulted),
                      j::field<&T::browser>("browser", j::defaulted),
                      j::field<&T::page_steps>("page_steps", j::defaulted));
}

constexpr auto json_record(const OpenAppParams*) {
  using T = OpenAppParams;
  return j::record<T>("OpenAppParams", j::field<&T::bundle_id>("bundle_id", j::defaulted),
                      j::field<&T::app_name>("app_name", j::defaulted), j::field<&T::path>("path", j::defaulted),
                      j::field<&T::page_steps>("page_steps", j::defaulted));
}

namespace {
struct FindAppsRead {
  std::string query;
  Usize limit{10};
};
constexpr auto json_record(const FindAppsRead*) {
  using T = FindAppsRead;
  return j::record<T>("FindAppsParams", j::field<&T::query>("query"), j::field<&T::limit>("limit", j::defaulted));
}
}  // namespace

constexpr auto json_record(const AppWindowsParams*) {
  using T = AppWindowsParams;
  return j::record<T>("AppWindowsParams", j::field<&T::app_id>("app_id")).deny_unknown_fields();
}

constexpr auto json_record(const OpenPageParams*) {
  using T = OpenPageParams;
  return j::record<T>("Open", j::field<&T::page>("page"), j::field<&T::browser>("browser", j::defaulted));
}

base::json::Result<WindowIdParams> parse_window_id_params(const j::Value& params) { return read_params<WindowIdParams>(params); }
base::json::Result<ArrangeParams> parse_arrange_params(const j::Value& params) { return read_params<ArrangeParams>(params); }
base::json::Result<SetFrameParams> parse_set_frame_params(const j::Value& params) { return read_params<SetFrameParams>(params); }
base::json::Result<MoveToScreenParams> parse_move_to_screen_params(const j::Value& params) {
  return read_params<MoveToScreenParams>(params);
}
base::json::Result<OpenUrlParams> parse_open_url_params(const j::Value& params) { return read_params<OpenUrlParams>(params); }
base::json::Result<OpenAppParams> parse_open_app_params(const j::Value& params) { return read_params<OpenAppParams>(params); }
base::json::Result<FindAppsParams> parse_find_apps_params(const j::Value& params) {
  auto read = read_params<FindAppsRead>(params);
  if (!read) return std::unexpected(std::move(read.error()));
  return FindAppsParams{std::move(read->query), read->limit.value};
}
base::json::Result<AppWindowsParams> parse_app_windows_params(const j::Value& params) {
  return read_params<AppWindowsParams>(params);
}
base::json::Result<OpenPageParams> parse_open_page_params(const j::Value& params) {
  auto read = j::read<OpenPageParams>(params);
  if (!read) return std::unexpected(std::string("Invalid Korvel page request."));
  return read;
}

base::json::Result<OpenAppTarget> open_app_target(const OpenAppParams& params) {
  const std::optional<std::string>& chosen = params.path ? params.path : params.bundle_id;
  if (chosen) {
    auto text = base::text::trim_white_space(*chosen);
    if (!text.empty()) return OpenAppTarget{OpenAppTarget::By::identifier, std::string(text)};
  }
  if (params.app_name) {
    auto text = base::text::trim_white_space(*params.app_name);
    if (!text.empty()) return OpenAppTarget{OpenAppTarget::By::name, std::string(text)};
  }
  return std::unexpected(std::string("bundle_id, app_name, or path is required"));
}

base::json::Result<std::string> find_apps_query(std::string_view query) {
  auto text = base::text::trim_white_space(query);
  if (text.empty()) return std::unexpected(std::string("query must not be empty"));
  return std::string(text);
}

std::uint64_t find_apps_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, 20); }

std::string move_placement(const MoveToScreenParams& params) { return params.placement.value_or("center"); }

bool open_url_makes_frame(const OpenUrlParams& params) {
  return params.placement || params.width || params.height;
}

}  // namespace app_lib::companion_core::desktop_actions
