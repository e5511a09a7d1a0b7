#pragma once
// Records other features write as JSON: the browser extension's connections and windows, the
// files of an asset manifest, the cached facts about an agent program, and a request line to the
// adapter bridge. Every key is always written, absent texts as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/read.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::lib {

struct ExtensionWindow {
  std::int64_t extension_window = 0;
  std::string window_id;
  bool focused = false;
  bool operator==(const ExtensionWindow&) const = default;
};
void json_read(const base::json::Node& node, ExtensionWindow& out);
void json_write(base::json::Ordered& out, const ExtensionWindow& value);

struct BrowserConnection {
  std::uint64_t id = 0;
  std::string browser;
  std::string program;
  std::uint32_t pid = 0;
  std::optional<std::string> profile_id;
  bool korvel_profile = false;
  std::optional<std::string> extension_version;
  std::uint64_t protocol = 0;
  std::vector<ExtensionWindow> windows;
  bool operator==(const BrowserConnection&) const = default;
};
void json_read(const base::json::Node& node, BrowserConnection& out);
void json_write(base::json::Ordered& out, const BrowserConnection& value);

// One downloadable file of a model or voice.
struct Asset {
  std::string path;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(const Asset&) const = default;
};
void json_read(const base::json::Node& node, Asset& out);
void json_write(base::json::Ordered& out, const Asset& value);

// One cached entry of the runtime metadata file.
struct Metadata {
  std::uint64_t checked_at = 0;
  std::string version;
  std::optional<std::string> latest_version;
  std::vector<base::json::Value> models;
  bool model_catalog_checked = false;
  bool operator==(const Metadata&) const = default;
};
void json_read(const base::json::Node& node, Metadata& out);
void json_write(base::json::Ordered& out, const Metadata& value);

// One request to the adapter bridge: {"id", "method", "params": {"context", "config"}}.
struct AdapterBridgeRequest {
  std::string id;
  std::string method;               // "prepare" or "signature"
  base::json::Ordered context;      // any JSON value
  base::json::Ordered config;       // the run's configuration record, already in its key order
  bool operator==(const AdapterBridgeRequest&) const = default;
};

base::json::Ordered serialize_extension_window(const ExtensionWindow& window);
base::json::Ordered serialize_browser_connection(const BrowserConnection& connection);
base::json::Ordered serialize_asset(const Asset& asset);
base::json::Ordered serialize_runtime_metadata(const Metadata& metadata);
base::json::Ordered serialize_bridge_request_json(const AdapterBridgeRequest& request);
// The request as one compact line (no line break inside, none added).
std::string serialize_bridge_request(const AdapterBridgeRequest& request);

}  // namespace app_lib::lib
