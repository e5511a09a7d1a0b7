#include "app_lib/lib/bridge_records.hpp"

#include "base/json/record.hpp"

namespace app_lib::lib {

namespace j = base::json;

constexpr auto json_record(const ExtensionWindow*) {
  using T = ExtensionWindow;
  return j::record<T>("ExtensionWindow", j::field<&T::extension_window>("extension_window"),
                      j::field<&T::window_id>("window_id"), j::field<&T::focused>("focused"));
}
KORVEL_JSON_HOOKS(ExtensionWindow)

constexpr auto json_record(const BrowserConnection*) {
  using T = BrowserConnection;
  return j::record<T>("BrowserConnection", j::field<&T::id>("id"), j::field<&T::browser>("browser"),
                      j::field<&T::program>("program"), j::field<&T::pid>("pid"),
                      j::field<&T::profile_id>("profile_id"), j::field<&T::korvel_profile>("korvel_profile"),
                      j::field<&T::extension_version>("extension_version"), j::field<&T::protocol>("protocol"),
                      j::field<&T::windows>("windows"));
}
KORVEL_JSON_HOOKS(BrowserConnection)

constexpr auto json_record(const Asset*) {
  using T = Asset;
  return j::record<T>("Asset", j::field<&T::path>("path"), j::field<&T::url>("url"), j::field<&T::sha256>("sha256"),
                      j::field<&T::bytes>("bytes"));
}
KORVEL_JSON_HOOKS(Asset)

constexpr auto json_record(const Metadata*) {
  using T = Metadata;
  return j::record<T>("Metadata", j::field<&T::checked_at>("checked_at"), j::field<&T::version>("version"),
                      j::field<&T::latest_version>("latest_version"), j::field<&T::models>("models"),
                      j::field<&T::model_catalog_checked>("model_catalog_checked"));
}
KORVEL_JSON_HOOKS(Metadata)

base::json::Ordered serialize_extension_window(const ExtensionWindow& window) { return j::to_json(window); }
base::json::Ordered serialize_browser_connection(const BrowserConnection& connection) {
  return j::to_json(connection);
}
base::json::Ordered serialize_asset(const Asset& asset) { return j::to_json(asset); }
base::json::Ordered serialize_runtime_metadata(const Metadata& metadata) { return j::to_json(metadata); }

base::json::Ordered serialize_bridge_request_json(const AdapterBridgeRequest& request) {
  base::json::Ordered params = base::json::Ordered::object();
  params["context"] = request.context;
  params["config"] = request.config;
  base::json::Ordered out = base::json::Ordered::object();
  out["id"] = request.id;
  out["method"] = request.method;
  out["params"] = std::move(params);
  return out;
}

std::string serialize_bridge_request(const AdapterBridgeRequest& request) {
  return j::dump(serialize_bridge_request_json(request));
}

}  // namespace app_lib::lib
