#pragma once
// Element ids of one snapshot: "uia:", the first 8 characters of the snapshot id, ":", and 8
// hexadecimal digits drawn at random, never the same twice within the snapshot.
//
// A SnapshotElementIds belongs to the read that made it (one thread).
#include <set>
#include <string>
#include <string_view>

namespace app_lib::companion_core::desktop_semantics_ids {

struct SnapshotElementIds {
  std::string token;
  std::string prefix;
  std::set<std::string> issued;
};

// A random version-4 UUID, lower-case hyphenated.
std::string new_snapshot_id();
SnapshotElementIds new_element_ids(std::string_view prefix, std::string_view snapshot_id);
std::string next_element_id(SnapshotElementIds& ids);

}  // namespace app_lib::companion_core::desktop_semantics_ids
