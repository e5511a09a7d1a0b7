// The focused element through AT-SPI2, the desktop's accessibility service. libatspi is not
// thread-safe: every call into it holds one process-wide lock and runs the library's pending
// bus messages first, so the messages it listens for do not pile up between readings.
#include <atspi/atspi.h>

#include <cstdlib>
#include <mutex>

#include "base/text/utf8.hpp"
#include "platform/desktop/x11.hpp"

namespace platform::desktop {

namespace {

std::mutex g_atspi;
bool g_started = false;
std::optional<std::string> g_unavailable;

// Under g_atspi.
void drain_messages() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Under g_atspi: starts libatspi once; the reason when the accessibility bus cannot be reached.
std::optional<std::string> start() {
  if (g_started) return g_unavailable;
  g_started = true;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && std::getenv("AT_SPI_BUS_ADDRESS") == nullptr &&
      std::getenv("DISPLAY") == nullptr) {
    g_unavailable = "the accessibility bus is not available (no session bus)";
    return g_unavailable;
  }
  int started = atspi_init();
  if (started != 0 && started != 1) {
    g_unavailable = "the accessibility bus is not available";
    return g_unavailable;
  }
  // Replies within a second; an application that is still starting gets two.
  atspi_set_timeout(1000, 2000);
  return std::nullopt;
}

struct ObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

std::string take_string(gchar* s) {
  std::string out = s == nullptr ? std::string() : base::text::decode_utf8_lossy(s);
  g_free(s);
  return out;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  Ref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), state);
}

// UI Automation control type ids for the accessibility roles.
int control_type_of(AtspiRole role, bool multi_line) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON: case ATSPI_ROLE_TOGGLE_BUTTON: return 50000;
    case ATSPI_ROLE_CALENDAR: return 50001;
    case ATSPI_ROLE_CHECK_BOX: return 50002;
    case ATSPI_ROLE_COMBO_BOX: return 50003;
    case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: return 50004;
    case ATSPI_ROLE_TEXT: return multi_line ? 50030 : 50004;
    case ATSPI_ROLE_LINK: return 50005;
    case ATSPI_ROLE_IMAGE: case ATSPI_ROLE_ICON: return 50006;
    case ATSPI_ROLE_LIST_ITEM: return 50007;
    case ATSPI_ROLE_LIST: case ATSPI_ROLE_LIST_BOX: return 50008;
    case ATSPI_ROLE_MENU: case ATSPI_ROLE_POPUP_MENU: return 50009;
    case ATSPI_ROLE_MENU_BAR: return 50010;
    case ATSPI_ROLE_MENU_ITEM: case ATSPI_ROLE_CHECK_MENU_ITEM: case ATSPI_ROLE_RADIO_MENU_ITEM: return 50011;
    case ATSPI_ROLE_PROGRESS_BAR: return 50012;
    case ATSPI_ROLE_RADIO_BUTTON: return 50013;
    case ATSPI_ROLE_SCROLL_BAR: return 50014;
    case ATSPI_ROLE_SLIDER: return 50015;
    case ATSPI_ROLE_SPIN_BUTTON: return 50016;
    case ATSPI_ROLE_STATUS_BAR: return 50017;
    case ATSPI_ROLE_PAGE_TAB_LIST: return 50018;
    case ATSPI_ROLE_PAGE_TAB: return 50019;
    case ATSPI_ROLE_LABEL: case ATSPI_ROLE_STATIC: return 50020;
    case ATSPI_ROLE_TOOL_BAR: return 50021;
    case ATSPI_ROLE_TOOL_TIP: return 50022;
    case ATSPI_ROLE_TREE: case ATSPI_ROLE_TREE_TABLE: return 50023;
    case ATSPI_ROLE_TREE_ITEM: return 50024;
    case ATSPI_ROLE_GROUPING: case ATSPI_ROLE_PANEL: case ATSPI_ROLE_FILLER: return 50026;
    case ATSPI_ROLE_TABLE_CELL: return 50029;
    case ATSPI_ROLE_DOCUMENT_FRAME: case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION: return 50030;
    case ATSPI_ROLE_FRAME: case ATSPI_ROLE_WINDOW: case ATSPI_ROLE_DIALOG: return 50032;
    case ATSPI_ROLE_SCROLL_PANE: case ATSPI_ROLE_SPLIT_PANE: case ATSPI_ROLE_VIEWPORT: return 50033;
    case ATSPI_ROLE_TABLE_COLUMN_HEADER: case ATSPI_ROLE_TABLE_ROW_HEADER: return 50035;
    case ATSPI_ROLE_TABLE: return 50036;
    case ATSPI_ROLE_SEPARATOR: return 50038;
    default: return 50025;
  }
}

class AtspiElement final : public Element {
 public:
  explicit AtspiElement(AtspiAccessible* a) : a_(a) {}

  std::optional<int> control_type() override {
    std::lock_guard lock(g_atspi);
    auto role = role_locked();
    if (!role) return std::nullopt;
    return control_type_of(*role, has_state(a_.get(), ATSPI_STATE_MULTI_LINE));
  }
  std::optional<std::string> name() override {
    std::lock_guard lock(g_atspi);
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(a_.get(), &error);
    if (error != nullptr) {
      g_error_free(error);
      g_free(name);
      return std::nullopt;
    }
    return take_string(name);
  }
  std::optional<bool> is_password() override {
    std::lock_guard lock(g_atspi);
    auto role = role_locked();
    if (!role) return std::nullopt;
    return *role == ATSPI_ROLE_PASSWORD_TEXT;
  }
  std::optional<std::string> class_name() override {
    std::lock_guard lock(g_atspi);
    GError* error = nullptr;
    GHashTable* attributes = atspi_accessible_get_attributes(a_.get(), &error);
    if (error != nullptr) g_error_free(error);
    if (attributes == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (auto* value = static_cast<const gchar*>(g_hash_table_lookup(attributes, "class"))) out = std::string(value);
    g_hash_table_unref(attributes);
    return out;
  }
  std::optional<std::string> automation_id() override {
    std::lock_guard lock(g_atspi);
    GError* error = nullptr;
    gchar* id = atspi_accessible_get_accessible_id(a_.get(), &error);
    if (error != nullptr) {
      g_error_free(error);
      g_free(id);
      return std::nullopt;
    }
    auto out = take_string(id);
    if (out.empty()) return std::nullopt;
    return out;
  }
  bool has_value() override {
    std::lock_guard lock(g_atspi);
    return single_line_text_locked();
  }
  std::optional<std::string> value() override {
    std::lock_guard lock(g_atspi);
    if (!single_line_text_locked()) return std::nullopt;
    return text_locked(0, -1, std::string::npos);
  }
  std::optional<bool> value_read_only() override {
    std::lock_guard lock(g_atspi);
    if (!single_line_text_locked()) return std::nullopt;
    return !has_state(a_.get(), ATSPI_STATE_EDITABLE);
  }
  bool has_text() override {
    std::lock_guard lock(g_atspi);
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    return text != nullptr;
  }
  std::optional<std::vector<std::string>> selections(std::size_t max_chars) override {
    std::lock_guard lock(g_atspi);
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return std::nullopt;
    GError* error = nullptr;
    gint n = atspi_text_get_n_selections(text.get(), &error);
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    std::vector<std::string> out;
    if (n <= 0) {
      out.emplace_back();  // the caret: an empty range
      return out;
    }
    for (gint i = 0; i < n; ++i) {
      AtspiRange* range = atspi_text_get_selection(text.get(), i, &error);
      if (error != nullptr || range == nullptr) {
        if (error != nullptr) g_error_free(error);
        return std::nullopt;
      }
      auto piece = text_locked(range->start_offset, range->end_offset, max_chars);
      g_free(range);
      if (!piece) return std::nullopt;
      out.push_back(std::move(*piece));
    }
    return out;
  }
  std::expected<std::string, std::string> document_text(std::size_t max_chars) override {
    std::lock_guard lock(g_atspi);
    auto text = text_locked(0, -1, max_chars);
    if (!text) return std::unexpected(std::string("the element's text cannot be read"));
    return *text;
  }

 private:
  std::optional<AtspiRole> role_locked() {
    drain_messages();
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(a_.get(), &error);
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    return role;
  }
  // A single-valued text field: an entry, a password field, a spin button, or a one-line text.
  bool single_line_text_locked() {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return false;
    auto role = role_locked();
    if (!role) return false;
    switch (*role) {
      case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_SPIN_BUTTON: return true;
      case ATSPI_ROLE_TEXT: return !has_state(a_.get(), ATSPI_STATE_MULTI_LINE);
      default: return false;
    }
  }
  std::optional<std::string> text_locked(gint start, gint end, std::size_t max_chars) {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return std::nullopt;
    GError* error = nullptr;
    gchar* s = atspi_text_get_text(text.get(), start, end, &error);
    if (error != nullptr) {
      g_error_free(error);
      g_free(s);
      return std::nullopt;
    }
    auto out = take_string(s);
    if (max_chars != std::string::npos) out = std::string(base::text::first_chars(out, max_chars));
    return out;
  }

  Ref<AtspiAccessible> a_;
};

// Under g_atspi: the focused descendant of `root` (or root itself), or none.
Ref<AtspiAccessible> focused_in(AtspiAccessible* root) {
  if (has_state(root, ATSPI_STATE_FOCUSED)) return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(root)));
  Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(root));
  if (!collection) return nullptr;
  Ref<AtspiStateSet> states(atspi_state_set_new(nullptr));
  atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
  Ref<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
  GError* error = nullptr;
  GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                 1, TRUE, &error);
  if (error != nullptr) g_error_free(error);
  if (matches == nullptr) return nullptr;
  Ref<AtspiAccessible> found;
  if (matches->len > 0) found.reset(static_cast<AtspiAccessible*>(g_object_ref(g_array_index(matches, AtspiAccessible*, 0))));
  for (guint i = 0; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
  g_array_free(matches, TRUE);
  return found;
}

}  // namespace

std::expected<std::unique_ptr<Element>, std::pair<Desktop::FocusError, std::string>> atspi_focused_element(
    std::optional<std::uint32_t> pid) {
  std::lock_guard lock(g_atspi);
  if (auto reason = start()) return std::unexpected(std::pair{Desktop::FocusError::Unavailable, *reason});
  drain_messages();
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) {
    return std::unexpected(std::pair{Desktop::FocusError::Unavailable, std::string("the accessibility registry did not answer")});
  }
  GError* error = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
  if (error != nullptr) {
    std::string text = error->message != nullptr ? error->message : "the accessibility registry did not answer";
    g_error_free(error);
    return std::unexpected(std::pair{Desktop::FocusError::Unavailable, text});
  }
  for (gint i = 0; i < apps; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!app) continue;
    if (pid && atspi_accessible_get_process_id(app.get(), nullptr) != *pid) continue;
    atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
    gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
    for (gint w = 0; w < windows; ++w) {
      Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
      if (!window || !has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
      if (auto found = focused_in(window.get())) return std::make_unique<AtspiElement>(found.release());
    }
  }
  return std::unexpected(std::pair{Desktop::FocusError::NoFocus, std::string("no element has keyboard focus")});
}

}  // namespace platform::desktop
