#include "app_lib/companion_core/desktop_semantics_uia.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_semantics_uia {

using base::json::Value;
using windows_ui_tree::UiTreeNode;

namespace {

Value coordinate(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == std::floor(v) && std::fabs(v) < 1'000'000.0) return static_cast<std::int64_t>(v);
  return v;
}

std::string coordinate_text(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == std::floor(v) && std::fabs(v) < 1'000'000.0) return std::to_string(static_cast<std::int64_t>(v));
  return base::json::format_float(v);
}

Value omitted_json(const OmittedChildren& g) {
  Value o = Value::object();
  o["role"] = g.role;
  o["shown"] = g.shown;
  o["total"] = g.total;
  if (!g.names.empty()) o["names"] = g.names;
  if (!g.first_words.empty()) o["first_words"] = g.first_words;
  return o;
}

}  // namespace

Value read_limits_json(const windows_ui_tree::ReadLimits& limits) {
  Value o = Value::object();
  o["max_depth"] = limits.max_depth;
  o["max_nodes"] = limits.max_nodes;
  o["timeout_ms"] = limits.timeout_ms;
  return o;
}

Value element_json(const SemanticElement& e) {
  Value o = Value::object();
  o["id"] = e.id;
  if (e.parent) o["parent"] = *e.parent;
  o["role"] = e.role;
  if (e.title) o["title"] = *e.title;
  if (e.label) o["label"] = *e.label;
  if (e.description) o["description"] = *e.description;
  if (e.value) o["value"] = *e.value;
  if (e.value_redacted) o["value_redacted"] = true;
  if (e.is_secure) o["is_secure"] = true;
  if (!e.enabled) o["enabled"] = false;
  if (e.focused) o["focused"] = true;
  if (e.selected) o["selected"] = *e.selected;
  if (e.bounds) {
    o["bounds"] = Value{{"x", coordinate(e.bounds->x)},
                        {"y", coordinate(e.bounds->y)},
                        {"width", coordinate(e.bounds->width)},
                        {"height", coordinate(e.bounds->height)}};
  }
  if (!e.supported_actions.empty()) o["supported_actions"] = e.supported_actions;
  if (e.toggle_state) o["toggle_state"] = *e.toggle_state;
  if (e.expand_state && (*e.expand_state == "expanded" || *e.expand_state == "partial")) o["expand_state"] = *e.expand_state;
  if (e.child_count && *e.child_count != 0) o["child_count"] = *e.child_count;
  if (e.children_truncated) o["children_truncated"] = true;
  if (!e.omitted_children.empty()) {
    Value groups = Value::array();
    for (const auto& g : e.omitted_children) groups.push_back(omitted_json(g));
    o["omitted_children"] = std::move(groups);
  }
  if (e.offscreen_subtree) o["offscreen_subtree"] = true;
  if (e.unread_children != 0) o["unread_children"] = e.unread_children;
  return o;
}

void element_json_text(const SemanticElement& e, std::string& out) {
  auto key = [&](std::string_view k) {
    out += out.back() == '{' ? "\"" : ",\"";
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, const std::string& v) {
    key(k);
    out += base::json::dump(Value(v));
  };
  out += '{';
  text("id", e.id);
  if (e.parent) key("parent"), out += std::to_string(*e.parent);
  text("role", e.role);
  if (e.title) text("title", *e.title);
  if (e.label) text("label", *e.label);
  if (e.description) text("description", *e.description);
  if (e.value) text("value", *e.value);
  if (e.value_redacted) key("value_redacted"), out += "true";
  if (e.is_secure) key("is_secure"), out += "true";
  if (!e.enabled) key("enabled"), out += "false";
  if (e.focused) key("focused"), out += "true";
  if (e.selected) key("selected"), out += *e.selected ? "true" : "false";
  if (e.bounds) {
    key("bounds");
    out += fmt::format("{{\"x\":{},\"y\":{},\"width\":{},\"height\":{}}}", coordinate_text(e.bounds->x),
                       coordinate_text(e.bounds->y), coordinate_text(e.bounds->width), coordinate_text(e.bounds->height));
  }
  if (!e.supported_actions.empty()) key("supported_actions"), out += base::json::dump(Value(e.supported_actions));
  if (e.toggle_state) text("toggle_state", *e.toggle_state);
  if (e.expand_state && (*e.expand_state == "expanded" || *e.expand_state == "partial")) text("expand_state", *e.expand_state);
  if (e.child_count && *e.child_count != 0) key("child_count"), out += std::to_string(*e.child_count);
  if (e.children_truncated) key("children_truncated"), out += "true";
  if (!e.omitted_children.empty()) {
    key("omitted_children");
    out += '[';
    for (std::size_t i = 0; i < e.omitted_children.size(); ++i) {
      const auto& g = e.omitted_children[i];
      if (i != 0) out += ',';
      out += fmt::format("{{\"role\":{},\"shown\":{},\"total\":{}", base::json::dump(Value(g.role)), g.shown, g.total);
      if (!g.names.empty()) out += ",\"names\":" + base::json::dump(Value(g.names));
      if (!g.first_words.empty()) out += ",\"first_words\":" + base::json::dump(Value(g.first_words));
      out += '}';
    }
    out += ']';
  }
  if (e.offscreen_subtree) key("offscreen_subtree"), out += "true";
  if (e.unread_children != 0) key("unread_children"), out += std::to_string(e.unread_children);
  out += '}';
}

Value snapshot_json(SemanticSnapshot s) {
  Value o = Value::object();
  o["snapshot_id"] = std::move(s.snapshot_id);
  o["window_id"] = std::move(s.window_id);
  o["app_name"] = std::move(s.app_name);
  o["coordinate_space"] = std::move(s.coordinate_space);
  o["limits"] = read_limits_json(s.limits);
  o["elapsed_ms"] = s.elapsed_ms;
  if (!s.read_errors.empty()) o["read_errors"] = s.read_errors;
  if (s.rows_counted != 0) o["rows_counted"] = s.rows_counted;
  o["accessibility_warming"] = s.accessibility_warming;
  o["truncated"] = s.truncated;
  o["truncation_reasons"] = s.truncation_reasons;
  if (s.omitted_repeats != 0) o["omitted_repeats"] = s.omitted_repeats;
  if (s.omitted_note) o["omitted_note"] = std::move(*s.omitted_note);
  Value elements = Value::array();
  for (const auto& e : s.elements) elements.push_back(element_json(e));
  o["elements"] = std::move(elements);
  return o;
}

std::optional<std::string> clip_text(std::string_view text, std::size_t n) {
  std::string cleaned;
  bool space = false;
  std::size_t pos = 0;
  const std::string valid = base::text::decode_utf8_lossy(text);
  std::string_view v(valid);
  while (pos < v.size()) {
    char32_t c = windows_ui_tree::clean_char(base::text::next_code_point(v, pos));
    if (base::text::is_white_space(c)) {
      space = !cleaned.empty();
      continue;
    }
    if (space) cleaned += ' ';
    space = false;
    base::text::append_utf8(cleaned, c);
  }
  if (cleaned.empty()) return std::nullopt;
  if (base::text::char_count(cleaned) <= n) return cleaned;
  return std::string(base::text::first_chars(cleaned, n)) + "…";
}

bool is_secret_field(std::string_view text, std::optional<std::string_view> other) {
  auto marks = [](std::string_view t) {
    std::string lower(t);
    for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.find("secure") != std::string::npos || lower.find("password") != std::string::npos;
  };
  return marks(text) || (other && marks(*other));
}

bool is_secret_node(const UiTreeNode& n) {
  if (n.is_password) return true;
  if (n.class_name && is_secret_field(n.control_type, *n.class_name)) return true;
  if (n.automation_id && is_secret_field(n.control_type, *n.automation_id)) return true;
  return false;
}

std::optional<std::string> display_name(const UiTreeNode& n) {
  if (is_secret_node(n) || !n.name) return std::nullopt;
  return clip_text(*n.name, 240);
}

bool keeps_node(const UiTreeNode& n) {
  if (n.depth == 0 || display_name(n) || n.is_password) return true;
  if (n.help_text && clip_text(*n.help_text, 240)) return true;
  if (n.enabled == false || n.focused == true || n.selected == true || n.toggle_state || n.expand_state) return true;
  return !n.actions.empty();
}

bool stop_descending(const UiTreeNode& n) { return is_secret_node(n); }

std::vector<SemanticElement> build_elements(const windows_ui_tree::UiTreeRead& read) {
  std::vector<std::optional<std::uint64_t>> position(read.nodes.size());
  std::vector<SemanticElement> out;
  for (std::size_t i = 0; i < read.nodes.size(); ++i) {
    const auto& n = read.nodes[i];
    if (!keeps_node(n)) continue;
    SemanticElement e;
    e.id = fmt::format("e{}", out.size());
    for (auto p = n.parent; p; p = read.nodes[*p].parent) {
      if (position[*p]) {
        e.parent = position[*p];
        break;
      }
    }
    e.role = n.control_type;
    const bool secret = is_secret_node(n);
    e.title = display_name(n);
    if (n.help_text) e.description = clip_text(*n.help_text, 240);
    if (secret) {
      e.is_secure = true;
      e.value_redacted = n.value.has_value();
    } else if (n.value) {
      e.value = clip_text(*n.value, 240);
    }
    e.enabled = n.enabled.value_or(true);
    e.focused = n.focused.value_or(false);
    e.selected = n.selected;
    if (n.bounds) e.bounds = SemanticBounds{n.bounds->x, n.bounds->y, n.bounds->width, n.bounds->height};
    e.supported_actions = n.actions;
    e.toggle_state = n.toggle_state;
    e.expand_state = n.expand_state;
    e.child_count = n.child_count;
    e.children_truncated = n.children_truncated;
    e.unread_children = n.unread_children;
    position[i] = out.size();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_semantics_uia
