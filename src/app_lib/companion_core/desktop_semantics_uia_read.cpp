#include "app_lib/companion_core/desktop_semantics_uia_read.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_secret_fields.hpp"
#include "app_lib/companion_core/desktop_semantics_ids.hpp"
#include "app_lib/companion_core/desktop_semantics_labels.hpp"
#include "app_lib/companion_core/desktop_semantics_reading_order.hpp"
#include "app_lib/companion_core/desktop_semantics_repeat.hpp"
#include "app_lib/companion_core/desktop_semantics_shaping.hpp"
#include "app_lib/companion_core/desktop_semantics_siblings.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_describe.hpp"
#include "app_lib/companion_core/desktop_semantics_uiadesktop.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "base/text/utf8.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_semantics_uia {

using base::json::Value;
using desktop_semantic_registry::ElementRecord;
using desktop_semantics_tree_read::InspectUiTreeParams;
using desktop_semantics_tree_read::ReadIdentity;
using desktop_semantics_tree_read::ReadPurpose;
using windows_ui_tree::UiTreeNode;

namespace {

bool text_input_role(const std::string& role) { return role == "Edit" || role == "ComboBox" || role == "Document"; }

bool has_area(const UiTreeNode& n) { return n.bounds && n.bounds->width > 0 && n.bounds->height > 0; }

// Something of its own besides a box: a description, a disabled, focused or selected state, or a
// toggle or expand state.
bool carries_own(const UiTreeNode& n) {
  const bool described = n.help_text && clip_text(*n.help_text, 240);
  return described || n.enabled == false || n.focused == true || n.selected == true || n.toggle_state || n.expand_state;
}

// Whether the text, cleaned, is longer than 240 characters.
bool cut_at_240(const std::optional<std::string>& text) {
  if (!text) return false;
  auto clipped = clip_text(*text, 241);
  return clipped && base::text::char_count(*clipped) >= 241;
}

struct Marks {
  bool title = false, description = false;
};

// Keeps the actionable elements (and fields) with every ancestor of them.
std::vector<bool> actionable_flags(const std::vector<SemanticElement>& elements) {
  static constexpr std::array<std::string_view, 4> kFields = {"AXSearchField", "AXTextField", "AXTextArea", "AXComboBox"};
  std::vector<bool> keep(elements.size(), false);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    if (e.supported_actions.empty() && std::ranges::find(kFields, e.role) == kFields.end()) continue;
    keep[i] = true;
    auto p = e.parent;
    for (std::size_t steps = 0; p && *p < elements.size() && steps < elements.size(); ++steps) {
      keep[*p] = true;
      p = elements[*p].parent;
    }
  }
  return keep;
}

// The elements whose JSON fits within `max_chars` as one array, in order; a child of a dropped
// element is dropped too.
std::expected<std::vector<bool>, std::string> char_budget(const std::vector<SemanticElement>& elements,
                                                          std::uint64_t max_chars) {
  std::vector<bool> taken(elements.size(), false);
  std::uint64_t total = 2;
  bool any = false;
  try {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto& e = elements[i];
      if (e.parent && (*e.parent >= i || !taken[*e.parent])) continue;
      std::string text;
      element_json_text(e, text);
      const std::uint64_t next = total + text.size() + (any ? 1 : 0);
      if (next > max_chars) break;
      total = next;
      taken[i] = true;
      any = true;
    }
  } catch (const std::exception& ex) {
    return std::unexpected(fmt::format("measure UI element: {}", ex.what()));
  }
  return taken;
}

}  // namespace

std::expected<Value, std::string> read_window(const ReaderServices& services, const InspectUiTreeParams& request,
                                              const ReadIdentity& owner, ReadPurpose purpose) {
  auto& desktop = services.desktop;
  const bool evidence = purpose != ReadPurpose::tree;
  auto limits = desktop_semantics_tree_read::read_limits(request, purpose);
  if (!limits) return std::unexpected(limits.error());

  auto target = request.window_id == desktop_semantics_uiadesktop::kDesktopId
                    ? desktop_semantics_uiadesktop::find_desktop_icon_list(desktop)
                    : windows_desktop_control::find_window_by_id(desktop, request.window_id);
  if (!target) return std::unexpected(target.error());
  if (auto refusal = windows_desktop_control::refuse_own_window(*target)) return std::unexpected(*refusal);
  const bool was_minimized = target->is_minimized;
  auto shown = desktop_semantics_uia_bounds::restore_minimized_window(desktop, std::move(*target), request.window_id);
  if (!shown) return std::unexpected(shown.error());

  const auto started = desktop.now();
  auto walked = desktop_semantics_uia_warming::read_with_warming(desktop, shown->hwnd, *limits, is_secret_node, evidence,
                                                                 services.warm_up);
  if (was_minimized) desktop.minimize(shown->hwnd);
  if (!walked) return std::unexpected(walked.error());
  const auto& walk = walked->read;
  const auto& rows = walk.nodes;
  const std::size_t n = rows.size();

  SemanticSnapshot snapshot;
  snapshot.window_id = request.window_id;
  snapshot.app_name = shown->app_name;
  snapshot.limits = *limits;
  snapshot.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(desktop.now() - started).count());
  snapshot.read_errors = walk.read_errors;
  snapshot.rows_counted = walk.skipped_offscreen_items;
  snapshot.accessibility_warming = walked->accessibility_warming;

  // Identifiers.
  snapshot.snapshot_id = desktop_semantics_ids::new_snapshot_id();
  auto ids = desktop_semantics_ids::new_element_ids("uia", snapshot.snapshot_id);
  std::vector<std::string> row_ids(n);
  for (auto& id : row_ids) id = desktop_semantics_ids::next_element_id(ids);

  // Listing and nesting.
  std::vector<bool> first(n);
  for (std::size_t i = 0; i < n; ++i) first[i] = desktop_semantics_uia_describe::is_listed(rows[i]);
  const auto first_parents = desktop_semantics_uia_describe::nearest_listed_ancestors(rows, first);
  std::vector<std::optional<std::string>> titles(n);
  for (std::size_t i = 0; i < n; ++i) titles[i] = desktop_secret_fields::element_title(rows[i]);
  const bool withhold_bounds = shown->is_minimized;
  std::vector<desktop_semantics_shaping::UnwrapBox> boxes(n);
  std::vector<bool> own(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = rows[i];
    auto& b = boxes[i];
    b.has_bounds = has_area(r) && !r.offscreen && !withhold_bounds;
    if (b.has_bounds) b.x = r.bounds->x, b.y = r.bounds->y, b.width = r.bounds->width, b.height = r.bounds->height;
    b.has_name = titles[i].has_value();
    b.on_screen = !r.offscreen;
    b.secret = is_secret_node(r);
    b.text_input = text_input_role(r.control_type);
    b.action_bits = desktop_semantics_shaping::action_bits(r.actions);
    own[i] = carries_own(r);
  }
  std::vector<bool> unwrapped = first;
  desktop_semantics_shaping::unwrap_same_boxes(boxes, unwrapped, first_parents, own);
  const auto parents = desktop_semantics_uia_describe::nearest_listed_ancestors(rows, unwrapped);
  const std::vector<bool>& listed = evidence ? first : unwrapped;

  // Labels.
  const auto candidates = desktop_semantics_labels::label_candidates(rows, titles, unwrapped, parents, withhold_bounds);
  const auto labels = desktop_semantics_labels::pair_labels(candidates, parents);

  // Repeats.
  std::vector<std::string> roles(n);
  for (std::size_t i = 0; i < n; ++i) roles[i] = rows[i].control_type;
  desktop_semantics_siblings::Omission omission;
  omission.omitted.assign(n, false);
  if (!evidence) {
    std::vector<bool> named(n), stateful(n);
    for (std::size_t i = 0; i < n; ++i) {
      named[i] = titles[i] || labels[i];
      stateful[i] = (desktop_semantics_shaping::action_bits(rows[i].actions) & (2 | 4 | 8 | 16)) != 0;
    }
    omission = desktop_semantics_siblings::omit_repeated_siblings(parents, roles, listed, named, stateful);
    snapshot.omitted_repeats = static_cast<std::uint64_t>(std::ranges::count(omission.omitted, true));
  }

  // Unread children and off-screen subtrees.
  std::vector<std::uint64_t> unread(n, 0);
  std::vector<bool> offscreen(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    unread[i] += rows[i].unread_children;
    if (!listed[i] && parents[i]) {
      unread[*parents[i]] += unread[i];
      unread[i] = 0;
    }
    offscreen[i] = rows[i].deferred || (rows[i].parent && *rows[i].parent < i && offscreen[*rows[i].parent]);
  }

  // Elements.
  std::vector<std::optional<std::uint64_t>> position(n);
  std::vector<ElementRecord> records;
  std::vector<std::uint64_t> order;
  std::vector<Marks> marks;
  std::optional<desktop_semantic_registry::IdentityRecord> root_record;
  for (std::size_t i = 0; i < n; ++i) {
    if (!listed[i]) continue;
    const auto& r = rows[i];
    const auto parent = parents[i] ? position[*parents[i]] : std::nullopt;
    auto e = desktop_secret_fields::build_semantic_element(r, row_ids[i], parent, withhold_bounds, labels[i]);
    if (e.value && desktop_secret_fields::is_text_entry_role(e.role)) {
      std::vector<std::string> names;
      for (const auto* t : {&e.title, &e.label, &e.description}) {
        if (*t) names.push_back(**t);
      }
      if (desktop_secret_fields::secret_words(names)) e.value.reset();
    }
    auto fingerprint = desktop_semantics_uia_bounds::element_record(r);
    if (r.depth == 0) root_record = fingerprint;
    e.unread_children = unread[i];
    e.offscreen_subtree = offscreen[i] && !(parents[i] && offscreen[*parents[i]]);
    if (omission.omitted[i]) continue;
    Marks m;
    if (evidence && !is_secret_node(r)) m = Marks{cut_at_240(r.name), cut_at_240(r.help_text)};
    ElementRecord record{std::move(fingerprint), e.id, std::vector<std::uint64_t>(r.path.begin(), r.path.end()), e.label};
    position[i] = snapshot.elements.size();
    order.push_back(records.size());
    records.push_back(std::move(record));
    marks.push_back(m);
    snapshot.elements.push_back(std::move(e));
  }

  // Omitted children, on the element each group was cut from.
  if (!omission.groups.empty()) {
    const auto children = desktop_semantics_shaping::children_by_parent(parents, n);
    const desktop_semantics_shaping::DisplayTexts texts{titles, labels};
    for (const auto& g : omission.groups) {
      // A group whose parent is not among the elements (itself left out) is reported on the
      // nearest ancestor that is, else on the window's element: what was dropped is always said.
      std::optional<std::size_t> at = g.parent;
      for (std::size_t steps = 0; at && !position[*at] && steps < n; ++steps) at = parents[*at];
      std::optional<std::uint64_t> element = at ? position[*at] : std::nullopt;
      if (!element && !snapshot.elements.empty()) element = 0;
      if (!element) continue;
      OmittedChildren entry{g.role, g.shown, g.total, desktop_semantics_shaping::omitted_names(g, texts),
                            desktop_semantics_shaping::omitted_first_words(g, children, texts)};
      snapshot.elements[*element].omitted_children.push_back(std::move(entry));
    }
  }
  if (snapshot.omitted_repeats != 0) snapshot.omitted_note = std::string(kOmittedNote);

  // Budgets.
  bool char_limited = false;
  if (!evidence && (request.actionable_only || request.max_chars)) {
    auto keep = request.actionable_only ? actionable_flags(snapshot.elements)
                                        : std::vector<bool>(snapshot.elements.size(), true);
    desktop_semantics_shaping::compact_elements(snapshot.elements, records, order, keep);
    if (request.max_chars) {
      auto taken = char_budget(snapshot.elements, desktop_semantics_tree_read::clamp_max_chars(*request.max_chars));
      if (!taken) return std::unexpected(taken.error());
      if (std::ranges::find(*taken, false) != taken->end()) {
        desktop_semantics_shaping::compact_elements(snapshot.elements, records, order, *taken);
        char_limited = true;
      }
    }
  }

  // Digest and admission.
  if (walk.depth_limited) snapshot.truncation_reasons.emplace_back("depth_limit");
  if (walk.node_limited) snapshot.truncation_reasons.emplace_back("node_limit");
  if (walk.time_limited) snapshot.truncation_reasons.emplace_back("time_limit");
  if (!walk.read_errors.empty()) snapshot.truncation_reasons.emplace_back("provider_error");
  if (char_limited) snapshot.truncation_reasons.emplace_back("char_limit");
  snapshot.truncated = !snapshot.truncation_reasons.empty();
  auto digest = desktop_semantics_tree_read::read_digest(snapshot);
  if (!digest) return std::unexpected(digest.error());
  if (snapshot.accessibility_warming) *digest += ":accessibility_warming";
  if (!evidence) desktop_semantics_reading_order::order_elements(snapshot.elements, order);
  const bool has_root = std::ranges::any_of(records, [](const ElementRecord& r) { return r.path.empty(); });
  if (!has_root || !root_record) return std::unexpected(std::string("target window could not be inspected"));

  desktop_semantic_registry::Admission admission;
  admission.snapshot_id = snapshot.snapshot_id;
  admission.window = *root_record;
  admission.owner = {owner.execution_id, owner.cli_session_id};
  admission.window_id = request.window_id;
  admission.content_key = *digest;
  admission.elements = std::move(records);
  admission.pid = shown->pid;
  admission.allow_unchanged = request.allow_unchanged;
  auto admitted = services.registry.admit_snapshot(std::move(admission), purpose);
  if (!admitted) return std::unexpected(admitted.error());

  auto repeat = desktop_semantics_repeat::unchanged_answer(*admitted, evidence, request.allow_unchanged, snapshot, order);
  if (!repeat) return std::unexpected(repeat.error());
  if (*repeat) return std::move(**repeat);

  Value out;
  try {
    out = snapshot_json(snapshot);
    if (evidence) {
      auto& elements = out["elements"];
      for (std::size_t i = 0; i < elements.size() && i < order.size(); ++i) {
        if (order[i] >= marks.size()) continue;
        if (marks[order[i]].title) elements[i]["title_truncated"] = true;
        if (marks[order[i]].description) elements[i]["description_truncated"] = true;
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("serialize UI tree: {}", e.what()));
  }
  return out;
}

desktop_semantics_tree_read::WindowReader window_reader(std::function<std::shared_ptr<platform::desktop::Desktop>()> desktop,
                                                        desktop_semantic_registry::SemanticSnapshotRegistry& registry,
                                                        desktop_semantics_uia_warming::WarmUpList& warm_up) {
  return [desktop = std::move(desktop), &registry, &warm_up](const InspectUiTreeParams& request, const ReadIdentity& owner,
                                                             ReadPurpose purpose) -> std::expected<Value, std::string> {
    auto d = desktop ? desktop() : nullptr;
    if (!d) return std::unexpected(std::string("UI Automation is unavailable: no desktop"));
    return read_window(ReaderServices{*d, registry, warm_up}, request, owner, purpose);
  };
}

desktop_semantics_tree_read::InspectionContext system_inspection_context(base::async::Runtime& runtime) {
  auto& registry = desktop_semantic_registry::SemanticSnapshotRegistry::global();
  return desktop_semantics_tree_read::InspectionContext{runtime, base::async::real_clock(), registry,
                                                        window_reader([] { return platform::desktop::system_desktop(); },
                                                                      registry)};
}

}  // namespace app_lib::companion_core::desktop_semantics_uia
