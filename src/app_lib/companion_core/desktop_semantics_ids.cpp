#include "app_lib/companion_core/desktop_semantics_ids.hpp"

#include <stdexcept>

#include "base/text/uuid.hpp"

namespace app_lib::companion_core::desktop_semantics_ids {

std::string new_snapshot_id() {
  auto id = base::text::random_uuid();
  if (!id) throw std::runtime_error("no random numbers for a snapshot id");
  return id->canonical();
}

SnapshotElementIds new_element_ids(std::string_view prefix, std::string_view snapshot_id) {
  return SnapshotElementIds{std::string(snapshot_id.substr(0, 8)), std::string(prefix), {}};
}

std::string next_element_id(SnapshotElementIds& ids) {
  while (true) {
    std::string simple;
    for (char c : new_snapshot_id()) {
      if (c != '-') simple += c;
    }
    std::string id = ids.prefix + ":" + ids.token + ":" + simple.substr(0, 8);
    if (ids.issued.insert(id).second) return id;
  }
}

}  // namespace app_lib::companion_core::desktop_semantics_ids
