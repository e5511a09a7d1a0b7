#pragma once
// The published Preview versions as the update feed lists them and as "preview_versions"
// answers them.
#include <optional>
#include <string>
#include <vector>

#include "base/json/read.hpp"

namespace app_lib::lib {

// One published Preview version: {"version", "pub_date", "title"}, all required texts; read
// from an object (other keys ignored) or an array of three texts.
struct PreviewVersion {
  std::string version;
  std::string pub_date;  // as the feed gives it
  std::string title;
  bool operator==(const PreviewVersion&) const = default;
};
void json_read(const base::json::Node& node, PreviewVersion& out);
void json_write(base::json::Ordered& out, const PreviewVersion& value);

// The answer of "preview_versions": {"versions": [...], "pinned": text|null}.
struct PreviewVersionList {
  std::vector<PreviewVersion> versions;
  std::optional<std::string> pinned;
  bool operator==(const PreviewVersionList&) const = default;
};
void json_read(const base::json::Node& node, PreviewVersionList& out);
void json_write(base::json::Ordered& out, const PreviewVersionList& value);

std::string serialize_preview_versions(const PreviewVersionList& list);

}  // namespace app_lib::lib
