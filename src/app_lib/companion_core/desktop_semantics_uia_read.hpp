#pragma once
// The semantic window reader: one window of another application read into a bounded snapshot
// that an agent reads (cleaned texts, stable ids, borrowed labels, repeats folded, secrets
// withheld), admitted to the snapshot registry so that later actions can address its elements,
// and answered as JSON (or as the short unchanged answer for a repeated tree read).
//
// Tree reads ("tree") favour a short listing: wrappers merged, repeated siblings folded, size
// budgets, reading order. Evidence and lookup reads favour completeness: nothing folded, long
// texts marked as cut, and never the unchanged answer.
//
// Threads: read_window blocks its caller (a blocking worker of the runtime); several reads may
// run at once. It shares the registry (its own lock) and the warm-up list (its own lock).
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/companion_core/desktop_semantics_tree_read.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_warming.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::companion_core::desktop_semantics_uia {

struct ReaderServices {
  platform::desktop::Desktop& desktop;
  desktop_semantic_registry::SemanticSnapshotRegistry& registry;
  desktop_semantics_uia_warming::WarmUpList& warm_up;
};

std::expected<base::json::Value, std::string> read_window(const ReaderServices& services,
                                                          const desktop_semantics_tree_read::InspectUiTreeParams& request,
                                                          const desktop_semantics_tree_read::ReadIdentity& owner,
                                                          desktop_semantics_tree_read::ReadPurpose purpose);

// The reader the inspection runs: each read takes the desktop `desktop()` gives at that moment.
desktop_semantics_tree_read::WindowReader window_reader(
    std::function<std::shared_ptr<platform::desktop::Desktop>()> desktop,
    desktop_semantic_registry::SemanticSnapshotRegistry& registry,
    desktop_semantics_uia_warming::WarmUpList& warm_up = desktop_semantics_uia_warming::WarmUpList::global());

// The program's inspection: its runtime, the real clock, the process's registry and warm-up
// list, and the program's desktop (platform::desktop::system_desktop()).
desktop_semantics_tree_read::InspectionContext system_inspection_context(base::async::Runtime& runtime);

}  // namespace app_lib::companion_core::desktop_semantics_uia
