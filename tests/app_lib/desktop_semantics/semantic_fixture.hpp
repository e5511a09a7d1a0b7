#pragma once
// A simulated desktop with one form window (process 40, window id "40:1") whose accessibility tree
// has a label and a button, and a snapshot "snap" of it admitted for the execution "exec".
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "base/async/clock.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"

namespace semantic_fixture {

using platform::desktop::BoxD;
using platform::desktop::ElementProperties;
using platform::desktop::WindowFacts;

inline ElementProperties props(int type, std::string name, std::optional<BoxD> box) {
  ElementProperties p;
  p.control_type = type;
  p.name = std::move(name);
  p.bounds = box;
  p.enabled = true;
  p.is_password = false;
  return p;
}

struct SemanticDesktop : ::testing::Test {
  platform::desktop::Simulated desktop;
  std::shared_ptr<platform::desktop::SimulatedTree> tree = std::make_shared<platform::desktop::SimulatedTree>();
  base::async::ManualClock clock;
  app_lib::companion_core::desktop_semantic_registry::SemanticSnapshotRegistry registry{clock};
  app_lib::companion_core::desktop_semantic_registry::Owner owner{"exec", std::nullopt};
  app_lib::companion_core::desktop_semantic_actions_uia::SemanticContext context{desktop, registry};
  platform::desktop::WindowHandle form = 0;
  std::uint64_t root = 0, label = 0, button = 0;

  SemanticDesktop() {
    desktop.set_accessibility(tree);
    desktop.set_process(40, {.image_path = std::string("/usr/bin/form"), .app_name = std::string("Form")});
    desktop.set_process(50, {.image_path = std::string("/usr/bin/editor"), .app_name = std::string("Editor")});
    form = desktop.add_window(WindowFacts{.pid = 40, .visible = true, .class_name = "Form", .title = "Form",
                                          .frame = platform::desktop::Rect{0, 0, 400, 300}});
    platform::desktop::Monitor screen;
    screen.id = 1;
    screen.frame = {0, 0, 1000, 800};
    desktop.set_monitors({screen});
    root = tree->add(props(50032, "Form", BoxD{0, 0, 400, 300}));
    label = tree->add(props(50020, "label", BoxD{0, 0, 10, 10}), root);
    button = tree->add(props(50000, "Save", BoxD{100, 100, 160, 120}), root);
    tree->set_window_root(form, root);
    admit(button, {1});
  }
  // Admits the snapshot "snap" with one element "e1": the tree's element as it reads now.
  void admit(std::uint64_t element, std::vector<std::uint64_t> path) {
    namespace reg = app_lib::companion_core::desktop_semantic_registry;
    using app_lib::companion_core::desktop_semantics_uia_bounds::element_record;
    using app_lib::windows_ui_tree::element_actions_and_states;
    reg::Admission a;
    a.snapshot_id = "snap";
    a.owner = owner;
    a.window_id = "40:1";
    a.pid = 40;
    a.window = element_record(element_actions_and_states(properties(root), std::nullopt, 0, {}));
    auto node = element_actions_and_states(properties(element), 0, static_cast<std::uint8_t>(path.size()), {});
    a.elements.push_back({element_record(node), "e1", path, std::nullopt});
    ASSERT_TRUE(registry.admit_snapshot(std::move(a), app_lib::companion_core::desktop_actions::ReadPurpose::tree));
  }
  ElementProperties properties(std::uint64_t element) {
    auto reader = tree->open_reader(std::chrono::milliseconds(500));
    if (element == root) return (*reader)->window_element(form)->properties;
    // Every element here hangs off the root.
    auto kids = (*reader)->children(root);
    for (auto& k : *kids)
      if (k && k->ref == element) return k->properties;
    for (auto& k : *kids) {
      if (!k) continue;
      auto grand = (*reader)->children(k->ref);
      if (!grand) continue;
      for (auto& g : *grand)
        if (g && g->ref == element) return g->properties;
    }
    ADD_FAILURE() << "no element " << element;
    return {};
  }
  app_lib::companion_core::desktop_actions::SemanticTargetParams target() const { return {"snap", "e1", "40:1"}; }
};

}  // namespace semantic_fixture
