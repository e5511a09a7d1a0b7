#pragma once
// POST /desktop: one named desktop action of an agent's desktop tool. The route checks what may
// run here, attaches the request to its execution and session, resolves capture points of
// element_at_point, hands the request to the desktop actions and registers screenshot results as
// captures (announcing their previews to the web UI).
//
// The desktop actions are reached through DesktopActions only. Until the program installs one
// (install_desktop_actions, or ReceiverOptions::desktop), every action that gets that far is
// answered 400 with kDesktopUnavailable.
#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"

#include "base/json/read.hpp"
#include "base/net/http_server.hpp"

namespace app_lib::companion_core::event_receiver {

struct EventReceiverState;

inline constexpr std::string_view kDesktopTarget = "app_lib::companion_core::event_receiver_desktop";
inline constexpr std::string_view kDesktopUnavailable = "desktop actions are not available in this version";

// The body of a desktop action: four JSON members. Cursor control adds the cancel flag of the
// foreground action it runs (never read from JSON; none for /desktop requests): set from another
// thread when the user stops the action, only read by the actions.
struct DesktopRequest {
  std::string action;
  nlohmann::json params;  // null when absent
  std::optional<std::string> execution_id;
  std::optional<std::string> cli_session_id;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};
void json_read(const base::json::Node& node, DesktopRequest& out);

// The desktop action executor as the route sees it.
//
// Thread contract: execute_desktop_action may be called from any receiver task, concurrently; the
// request and state it is given stay valid until its awaitable completes.
class DesktopActions {
 public:
  virtual ~DesktopActions() = default;
  // The action's result (the 200 body) or an error text (answered 400 as {"error": text}).
  // Capture actions answer a capture result: `displayId`, `scaleFactor` and the size members (or
  // `screens` with one entry), optional window metadata, `previewJpegBase64` per screen.
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> execute_desktop_action(
      DesktopRequest request, std::shared_ptr<EventReceiverState> state) = 0;
  // The semantic paste of a foreground step (paste_text_at_point at a window's caret or into an
  // element, its checks already made): the text delivered through the application, never with a
  // click; none when the field would not take it that way. By default not available.
  virtual boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> paste_through_application(
      DesktopRequest request, std::shared_ptr<EventReceiverState> state);
  // The semantic scroll of a foreground step (scroll_at whose params hold `semantic_target`,
  // `direction` and `amount`, already read once): the element's content moved through the
  // application, without the pointer; none when the element would not scroll that way. By
  // default not available.
  virtual boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> scroll_through_application(
      DesktopRequest request, std::shared_ptr<EventReceiverState> state);
  // The live on-screen rectangle (left, top, width, height) of the element a foreground pointer
  // step aims at (params hold its `semantic_target`), once it proved still there and visible at
  // its centre. By default not available.
  virtual boost::asio::awaitable<std::expected<std::array<double, 4>, std::string>> semantic_target_rect(
      DesktopRequest request, std::shared_ptr<EventReceiverState> state);
};

// The program's desktop actions for every receiver started afterwards without its own.
void install_desktop_actions(std::shared_ptr<DesktopActions> actions);
std::shared_ptr<DesktopActions> installed_desktop_actions();

// The request of a /desktop body text (content type already checked): 400 "Failed to parse the
// request body as JSON: ..." for text that is not JSON (or nests too deep), 422 "Failed to
// deserialize the JSON body into the target type: ..." for JSON that is not a DesktopRequest,
// among them a top-level key given twice ("duplicate field `x` at line L column C").
std::expected<DesktopRequest, base::net::HttpResponse> desktop_request_from_text(std::string_view text);

// Action classes of the route.
bool is_foreground_action(std::string_view action);
bool is_capture_action(std::string_view action);
bool is_semantic_operation(std::string_view action);

// element_at_point's capture_point turned into a global_point (and the capture's window_id when
// params has none); params untouched when it names no capture_point. Error: the refusal text.
std::expected<void, std::string> resolve_capture_point(EventReceiverState& state, nlohmann::json& params,
                                                       const std::optional<std::string>& execution_id,
                                                       const std::optional<std::string>& cli_session_id);

// Emits "korvel://compact-resource-thumbnail" for each screen of a registered capture that has a
// preview.
void compact_resource_thumbnail(EventReceiverState& state, const nlohmann::json& value, const std::string& execution_id);
void compact_resource_thumbnail(shell::App& app, const nlohmann::json& value, const std::string& execution_id);

boost::asio::awaitable<base::net::HttpResponse> handle_desktop(const std::shared_ptr<EventReceiverState>& state,
                                                               base::net::HttpRequest& request);

}  // namespace app_lib::companion_core::event_receiver
