#include "app_lib/companion_core/desktop_semantic_search.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app_lib/companion_core/desktop_semantic_find.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_semantic_search {

std::string collapse_whitespace(std::string_view text) {
  const std::string valid = base::text::decode_utf8_lossy(text);
  std::string joined;
  std::string_view v(valid);
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < v.size()) {
    const std::size_t start = pos;
    const char32_t c = base::text::next_code_point(v, pos);
    if (base::text::is_white_space(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(v.substr(start, pos - start));
  }
  std::string out;
  icu::UnicodeString::fromUTF8(joined).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string normalize_role(std::string_view role) {
  std::string form = collapse_whitespace(role);
  if (form.size() > 2 && form.starts_with("ax")) form = std::string(base::text::trim_white_space(std::string_view(form).substr(2)));
  else if (form == "ax") form.clear();
  return form;
}

bool roles_equal(std::string_view element_role, std::string_view wanted) {
  const std::string w = normalize_role(wanted);
  return !w.empty() && w == normalize_role(element_role);
}

}  // namespace app_lib::companion_core::desktop_semantic_search

#include <algorithm>
#include <unordered_map>

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

namespace app_lib::companion_core::desktop_semantic_search {

using base::json::Value;

const Value* json_member(const Value& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
std::optional<std::string> json_string(const Value& o, const char* key) {
  auto* v = json_member(o, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
bool json_true(const Value& o, const char* key) {
  auto* v = json_member(o, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}
bool is_alphanumeric(char32_t c) {
  return u_isalnum(static_cast<UChar32>(c)) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

namespace {
const Value* member(const Value& o, const char* key) { return json_member(o, key); }
std::optional<std::string> string_member(const Value& o, const char* key) { return json_string(o, key); }
bool is_true(const Value& o, const char* key) { return json_true(o, key); }
bool alnum(char32_t c) { return is_alphanumeric(c); }
}  // namespace

bool value_is_searchable(const Value& e) {
  if (is_true(e, "is_secure") || is_true(e, "value_redacted")) return false;
  auto role = string_member(e, "role");
  const auto form = normalize_role(role.value_or(""));
  return form == "text" || form == "statictext";
}

bool has_element_action(const Value& e) {
  auto* actions = member(e, "supported_actions");
  if (actions == nullptr || !actions->is_array()) return false;
  for (const auto& a : *actions) {
    if (!a.is_string()) continue;
    const auto form = collapse_whitespace(a.get<std::string>());
    if (form != "scroll" && form != "reveal" && form != "axscrolltovisible") return true;
  }
  return false;
}

bool is_input_control_role(std::string_view role) {
  std::string lower(role);
  for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  static const char* kRoles[] = {"edit", "slider", "spinner", "combobox", "checkbox", "axslider", "axtextarea",
                                 "axcombobox", "axcheckbox", "radiobutton", "axtextfield", "axradiobutton",
                                 "axincrementor", "axpopupbutton"};
  return std::ranges::any_of(kRoles, [&](const char* r) { return lower == r; });
}

Candidate candidate_fields(const Value& e, Mode mode) {
  Candidate c;
  c.element = &e;
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto s = string_member(e, key);
    if (!s) return std::nullopt;
    return collapse_whitespace(*s);
  };
  c.title = field("title");
  c.label = field("label");
  c.description = field("description");
  if (mode == Mode::search && value_is_searchable(e)) c.value = field("value");
  c.role_form = normalize_role(string_member(e, "role").value_or(""));
  c.has_action = has_element_action(e);
  return c;
}

bool contains_as_words(std::string_view field, std::string_view term) {
  if (term.empty()) return false;
  for (std::size_t at = field.find(term); at != std::string_view::npos; at = field.find(term, at + 1)) {
    bool before_ok = true, after_ok = true;
    if (at > 0) {
      std::size_t start = at - 1;
      while (start > 0 && (static_cast<unsigned char>(field[start]) & 0xC0) == 0x80) --start;
      std::size_t pos = start;
      before_ok = !alnum(base::text::next_code_point(field, pos));
    }
    if (at + term.size() < field.size()) {
      std::size_t pos = at + term.size();
      after_ok = !alnum(base::text::next_code_point(field, pos));
    }
    if (before_ok && after_ok) return true;
  }
  return false;
}

namespace {

// The field, trailing white space removed, ends in ")" and the text before the last "(" is the term.
bool without_parenthesis(std::string_view field, std::string_view term) {
  auto f = base::text::trim_white_space_end(field);
  if (!f.ends_with(')')) return false;
  auto open = f.rfind('(');
  if (open == std::string_view::npos) return false;
  return base::text::trim_white_space(f.substr(0, open)) == term;
}

// 0 exact, 1 without parenthesis, 2 whole words, 3 contains; none.
std::optional<int> mode_of(const std::optional<std::string>& field, std::string_view term, std::size_t term_chars) {
  if (!field) return std::nullopt;
  if (*field == term) return 0;
  if (base::text::char_count(*field) > 60 && term_chars < 12) return std::nullopt;
  if (without_parenthesis(*field, term)) return 1;
  if (contains_as_words(*field, term)) return 2;
  if (field->find(term) != std::string::npos) return 3;
  return std::nullopt;
}

}  // namespace

std::vector<Match> search_texts(const std::vector<Candidate>& candidates, const std::optional<std::string>& wanted_role,
                                std::string_view raw_term, Mode mode) {
  const std::string term = collapse_whitespace(raw_term);
  const std::size_t term_chars = base::text::char_count(term);
  std::optional<std::string> role_form;
  if (wanted_role) role_form = normalize_role(*wanted_role);
  auto considered = [&](const Candidate& c) { return !role_form || (!role_form->empty() && c.role_form == *role_form); };
  bool pre_check = false;
  if (mode == Mode::search) {
    for (const auto& c : candidates) pre_check = pre_check || (considered(c) && c.value && *c.value == term);
  }
  std::vector<Match> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!considered(c)) continue;
    if (pre_check) {
      const std::pair<const std::optional<std::string>*, std::string_view> fields[] = {
          {&c.title, "title"}, {&c.label, "label"}, {&c.description, "description"}, {&c.value, "value"}};
      bool matched = false;
      for (const auto& [f, name] : fields) {
        if (*f && **f == term) {
          out.push_back(Match{i, name, 0});
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    std::optional<std::pair<std::uint64_t, std::string_view>> best;
    // Tier 0: title and label by mode, title first within each mode.
    for (int m = 0; m < 4 && !best; ++m) {
      if (mode_of(c.title, term, term_chars) == m) best = {static_cast<std::uint64_t>(2 * m), "title"};
      else if (mode_of(c.label, term, term_chars) == m) best = {static_cast<std::uint64_t>(2 * m + 1), "label"};
    }
    if (!best) {
      if (auto m = mode_of(c.description, term, term_chars)) best = {64 + static_cast<std::uint64_t>(*m), "description"};
    }
    if (!best && mode == Mode::search && c.value) {
      auto m = mode_of(c.value, term, term_chars);
      if (m == 0) best = {128 + 2, "value"};
      else if (m) best = {128 + 5, "value"};
    }
    if (!best) continue;
    std::uint64_t rank = best->first + (c.has_action ? 0 : 32) + (pre_check ? 1 : 0);
    out.push_back(Match{i, best->second, rank});
  }
  std::ranges::stable_sort(out, [](const Match& a, const Match& b) { return a.rank < b.rank; });
  return out;
}

std::expected<std::vector<std::string>, std::string> validate_lookup_terms(const desktop_actions::SearchUiElementsParams& params) {
  const auto& q = params.query;
  const bool one = q.title.has_value(), any = q.title_any.has_value();
  if (one == any || (any && (q.title_any->empty() || q.title_any->size() > 12))) {
    return std::unexpected(std::string("query requires title or title_any with 1..12 alternative terms"));
  }
  if (params.limit && (params.limit->value < 1 || params.limit->value > 160)) {
    return std::unexpected(std::string("limit must be between 1 and 160"));
  }
  if (q.role && base::text::trim_white_space(*q.role).empty()) {
    return std::unexpected(std::string("query role must not be blank"));
  }
  std::vector<std::string> terms, forms;
  for (const auto& raw : any ? *q.title_any : std::vector<std::string>{*q.title}) {
    auto trimmed = std::string(base::text::trim_white_space(raw));
    const auto n = base::text::char_count(trimmed);
    if (n < 1 || n > 240) return std::unexpected(std::string("each lookup term must contain 1..240 characters"));
    auto form = collapse_whitespace(trimmed);
    if (std::ranges::find(forms, form) != forms.end()) continue;
    forms.push_back(std::move(form));
    terms.push_back(std::move(trimmed));
  }
  return terms;
}

namespace {

Value candidate_record(const Value& e, std::uint64_t rank, const std::vector<std::string>& terms) {
  Value o = Value::object();
  auto copy_or_null = [&](const char* key, const char* as) {
    auto* v = member(e, key);
    o[as] = v != nullptr ? *v : Value();
  };
  auto copy_if = [&](const char* key) {
    if (auto* v = member(e, key)) o[key] = *v;
  };
  copy_or_null("bounds", "bounds");
  copy_if("children_truncated");
  copy_or_null("description", "description");
  copy_or_null("id", "element_id");
  copy_if("enabled");
  copy_if("expand_state");
  copy_if("focused");
  copy_or_null("label", "label");
  o["match_rank"] = rank;
  o["matched_terms"] = terms;
  Value names = Value::array();
  for (const char* key : {"title", "label", "description"}) {
    auto s = string_member(e, key);
    if (s && !base::text::trim_white_space(*s).empty()) names.push_back(*s);
  }
  o["names"] = std::move(names);
  o["observation"] = Value{{"action_readiness", "unverified"}, {"presence", "observed"}};
  if (value_is_searchable(e)) {
    if (auto v = string_member(e, "value")) o["observed_text"] = *v;
  }
  copy_if("parent");
  copy_or_null("role", "role");
  copy_if("selected");
  copy_if("supported_actions");
  copy_or_null("title", "title");
  copy_if("toggle_state");
  copy_if("value_redacted");
  return o;
}

struct Entry {
  std::vector<std::string> terms;
  const Value* element = nullptr;
  std::uint64_t rank = 0;
};

}  // namespace

std::expected<Value, std::string> search_ui_elements(const Value& read, const desktop_actions::SearchUiElementsParams& params,
                                                     const std::vector<std::string>& terms) {
  if (!string_member(read, "snapshot_id")) return std::unexpected(std::string("element lookup could not read that window"));
  const Value* elements = member(read, "elements");
  if (elements == nullptr || !elements->is_array()) {
    return std::unexpected(std::string("element lookup could not read window elements"));
  }
  std::vector<Candidate> candidates;
  for (const auto& e : *elements) {
    if (!is_true(e, "is_secure")) candidates.push_back(candidate_fields(e, Mode::search));
  }
  const auto& role = params.query.role;
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> by_id;
  for (const auto& term : terms) {
    for (const auto& m : search_texts(candidates, role, term, Mode::search)) {
      const Value& e = *candidates[m.candidate].element;
      auto id = string_member(e, "id");
      if (!id) continue;
      auto [it, fresh] = by_id.try_emplace(*id, entries.size());
      if (fresh) {
        entries.push_back(Entry{{term}, &e, m.rank});
      } else {
        auto& entry = entries[it->second];
        entry.terms.push_back(term);
        entry.rank = std::min(entry.rank, m.rank);
      }
    }
  }
  if (entries.empty() && params.query.title && !params.query.title_any) {
    {
      const auto found = desktop_semantic_find::role_named_by_text(*elements, terms.empty() ? std::string() : terms.front());
      if (found && (!role || roles_equal(*found, *role))) {
        for (const auto& e : *elements) {
          auto r = string_member(e, "role");
          if (!is_true(e, "is_secure") && r && roles_equal(*r, *found)) entries.push_back(Entry{{terms.front()}, &e, 0});
        }
      }
    }
  }
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  const std::uint64_t matched = entries.size();
  std::uint64_t best_rank_count = 0;
  for (const auto& e : entries) {
    if (e.rank != entries.front().rank) break;
    ++best_rank_count;
  }
  const std::uint64_t limit = params.limit ? params.limit->value : 8;
  const std::uint64_t returned = std::min(limit, matched);
  Value candidates_json = Value::array();
  for (std::uint64_t i = 0; i < returned; ++i) {
    candidates_json.push_back(candidate_record(*entries[i].element, entries[i].rank, entries[i].terms));
  }
  // The identity tree: the returned elements and their ancestors, in list order.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (auto id = string_member((*elements)[i], "id")) index.emplace(*id, i);
  }
  std::vector<bool> marked(elements->size(), false);
  for (std::uint64_t i = 0; i < returned; ++i) {
    auto id = string_member(*entries[i].element, "id");
    if (!id || !index.contains(*id)) continue;
    std::size_t pos = index.at(*id);
    while (pos < elements->size() && !marked[pos]) {
      marked[pos] = true;
      auto* parent = member((*elements)[pos], "parent");
      if (parent == nullptr || !parent->is_number_unsigned()) break;
      pos = parent->get<std::size_t>();
    }
  }
  std::vector<std::optional<std::size_t>> node_of(elements->size());
  std::size_t nodes = 0;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (marked[i]) node_of[i] = nodes++;
  }
  Value tree = Value::array();
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (!marked[i]) continue;
    const auto& e = (*elements)[i];
    Value node = Value::object();
    for (const char* key : {"id", "role", "title", "label", "supported_actions"}) {
      if (auto* v = member(e, key)) node[key] = *v;
    }
    auto* parent = member(e, "parent");
    if (parent != nullptr && parent->is_number_unsigned() && parent->get<std::size_t>() < elements->size() &&
        node_of[parent->get<std::size_t>()]) {
      node["parent"] = *node_of[parent->get<std::size_t>()];
    }
    tree.push_back(std::move(node));
  }
  Value reasons = Value::array();
  if (auto* r = member(read, "truncation_reasons"); r != nullptr && r->is_array()) reasons = *r;
  if (is_true(read, "accessibility_warming") && std::ranges::find(reasons, Value("accessibility_warming")) == reasons.end()) {
    reasons.push_back("accessibility_warming");
  }
  for (const auto& e : *elements) {
    if (is_true(e, "is_secure")) continue;
    if (role) {
      auto r = string_member(e, "role");
      if (!r || !roles_equal(*r, *role)) continue;
    }
    if (is_true(e, "title_truncated") || is_true(e, "description_truncated")) {
      reasons.push_back("search_fields_truncated");
      break;
    }
  }
  auto* truncated = member(read, "truncated");
  const bool truncated_bool = truncated != nullptr && truncated->is_boolean();
  const bool read_complete = truncated_bool && !truncated->get<bool>() && reasons.empty();
  auto or_null = [&](const char* key) { auto* v = member(read, key); return v != nullptr ? *v : Value(); };
  Value out = Value::object();
  out["app_name"] = or_null("app_name");
  out["best_rank_count"] = best_rank_count;
  out["candidates"] = std::move(candidates_json);
  out["elapsed_ms"] = or_null("elapsed_ms");
  out["identity_tree"] = std::move(tree);
  out["limits"] = or_null("limits");
  out["matched"] = matched;
  out["observation"] = nullptr;
  out["read_complete"] = read_complete;
  out["results_truncated"] = matched > limit;
  out["returned"] = returned;
  out["scope_element_id"] = nullptr;
  out["snapshot_id"] = *member(read, "snapshot_id");
  out["status"] = read_complete ? "ok" : "incomplete";
  out["total_matches"] = matched;
  out["truncated"] = truncated_bool ? truncated->get<bool>() : true;
  out["truncation_reasons"] = std::move(reasons);
  out["window_id"] = params.window_id;
  return out;
}

}  // namespace app_lib::companion_core::desktop_semantic_search
