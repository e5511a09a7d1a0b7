#include "app_lib/companion_core/desktop_semantic_find.hpp"

#include <algorithm>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "app_lib/companion_core/desktop_semantics_labels.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_semantic_find {

using base::json::Value;
using namespace desktop_semantic_search;

namespace {

const Value* member(const Value& o, const char* key) { return json_member(o, key); }
std::optional<std::string> string_member(const Value& o, const char* key) { return json_string(o, key); }
Value or_null(const Value& o, const char* key) {
  auto* v = member(o, key);
  return v != nullptr ? *v : Value();
}
std::optional<std::size_t> parent_of(const Value& elements, std::size_t pos) {
  auto* p = member(elements[pos], "parent");
  if (p == nullptr || !p->is_number_unsigned()) return std::nullopt;
  const auto v = p->get<std::uint64_t>();
  if (v >= elements.size()) return std::nullopt;
  return static_cast<std::size_t>(v);
}
std::vector<std::string> names_of(const Value& e) {
  std::vector<std::string> names;
  for (const char* key : {"title", "label", "description"}) {
    auto s = string_member(e, key);
    if (s && !base::text::trim_white_space(*s).empty()) names.push_back(*s);
  }
  return names;
}
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string target_phrase(std::string_view query, const std::optional<std::string>& role) {
  if (role) return "a " + *role + " called " + in_quotes(query);
  return "anything called " + in_quotes(query);
}
bool alnum(char32_t c) { return is_alphanumeric(c); }
// Maximal runs of letters and digits.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = base::text::next_code_point(text, pos);
    if (alnum(c)) {
      current.append(text.substr(start, pos - start));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}
bool is_static(const std::optional<std::string>& role) { return role == "Text" || role == "AXStaticText"; }

}  // namespace

bool is_targetable(const Value& e) {
  if (auto* v = member(e, "enabled"); v != nullptr && v->is_boolean() && !v->get<bool>()) return false;
  if (auto* v = member(e, "is_secure"); v != nullptr && v->is_boolean() && v->get<bool>()) return false;
  auto* b = member(e, "bounds");
  if (b == nullptr || !b->is_object()) return false;
  double v[4];
  int i = 0;
  for (const char* key : {"x", "y", "width", "height"}) {
    auto* n = member(*b, key);
    if (n == nullptr || !n->is_number()) return false;
    v[i++] = n->get<double>();
  }
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]) && v[2] > 0 && v[3] > 0;
}

Value find_result(std::string_view snapshot_id, std::string_view window_id, const Value& read, std::string_view query,
                  const Value& e) {
  auto names = names_of(e);
  const auto q = collapse_whitespace(query);
  if (!q.empty()) {
    auto it = std::ranges::find_if(names, [&](const std::string& n) { return collapse_whitespace(n).find(q) != std::string::npos; });
    if (it != names.end()) std::rotate(names.begin(), it, it + 1);
  }
  Value o = Value::object();
  o["app_name"] = or_null(read, "app_name");
  o["bounds"] = or_null(e, "bounds");
  o["element_id"] = or_null(e, "id");
  o["names"] = names;
  o["role"] = or_null(e, "role");
  o["snapshot_id"] = std::string(snapshot_id);
  o["status"] = "ok";
  o["title"] = or_null(e, "title");
  o["window_id"] = std::string(window_id);
  return o;
}

std::optional<std::size_t> nearest_input_control(const Value& elements, std::size_t position) {
  auto pos = parent_of(elements, position);
  for (std::size_t steps = 0; pos && steps < elements.size(); ++steps) {
    auto role = string_member(elements[*pos], "role");
    if (!role) return std::nullopt;
    if (is_input_control_role(*role)) return pos;
    pos = parent_of(elements, *pos);
  }
  return std::nullopt;
}

bool static_text_contains(const Value& e, std::string_view q) {
  auto role = string_member(e, "role");
  std::optional<std::string> field;
  if (role == "Text") field = string_member(e, "title");
  else if (role == "AXTextArea" || role == "AXTextField" || role == "AXStaticText") field = string_member(e, "value");
  if (!field) return false;
  if (base::text::char_count(*field) > 60 && base::text::char_count(q) < 12) return false;
  return collapse_whitespace(*field).find(q) != std::string::npos;
}

std::string no_match_message(std::uint64_t considered, std::uint64_t offered, std::string_view query,
                             const std::optional<std::string>& role, bool truncated) {
  std::string m;
  const auto phrase = target_phrase(query, role);
  if (offered == 0) {
    m = "that window read as having no usable controls, so " + phrase +
        " could not be found in it - read the UI tree for the window you meant and check the window_id.";
  } else if (considered > 0) {
    m = "no match for " + phrase + " among the " + std::to_string(considered) +
        " controls that window offers - read the UI tree and name an element from it rather than trying another spelling.";
  } else {
    m = "no control of that role in that window, so " + phrase + " was never really looked for - " + std::to_string(offered) +
        " controls were offered under other roles. Send the label without a role, or read the UI tree to see which roles "
        "this window actually uses; they are spelled differently on each platform.";
  }
  if (truncated) {
    m += " That read stopped at the limit of what one walk may visit, so it did not see the whole window - open or expand "
         "the part the control is in, or act on a smaller window, rather than asking for a bigger read.";
  }
  return m;
}

std::string ambiguity_note(std::string_view query, std::uint64_t matched, std::uint64_t listed) {
  std::string note = in_quotes(query) + " names " + std::to_string(matched) +
                     " controls in this window, so Korvel will not choose between them. Pick the one you mean and send its "
                     "element_id with this snapshot_id and window_id as semantic_target. These ids press the exact controls "
                     "listed, so there is no need to look one up again by name - and a label re-sent as text may not match "
                     "what is on screen.";
  if (listed < matched) {
    note += " Only " + std::to_string(listed) +
            " of them are listed. If none is the one you meant, read the UI tree for this window and name an element from "
            "it, or search a more specific label.";
  }
  return note;
}

std::string closest_labels_sentence(const Value& elements, std::string_view query) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(base::text::decode_utf8_lossy(query)).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  const auto query_words = words_of(lowered);
  if (query_words.empty() || !elements.is_array()) return "";
  const auto query_form = collapse_whitespace(query);
  struct Scored {
    std::string label;
    std::size_t matched, other;
  };
  std::vector<Scored> scored;
  for (const auto& e : elements) {
    if (!is_targetable(e)) continue;
    for (const char* key : {"title", "label"}) {
      auto text = string_member(e, key);
      if (!text) continue;
      auto words = words_of(*text);
      std::string label;
      for (const auto& w : words) label += (label.empty() ? "" : " ") + w;
      if (label.empty() || base::text::char_count(label) > 60 || collapse_whitespace(label) == query_form) continue;
      std::string lower_label;
      icu::UnicodeString::fromUTF8(label).toLower(icu::Locale::getRoot()).toUTF8String(lower_label);
      auto label_words = words_of(lower_label);
      std::size_t matched = 0;
      for (const auto& q : query_words) {
        const bool hit = std::ranges::any_of(label_words, [&](const std::string& l) {
          return l == q || (base::text::char_count(l) > 2 && base::text::char_count(q) > 2 &&
                            (l.find(q) != std::string::npos || q.find(l) != std::string::npos));
        });
        matched += hit ? 1 : 0;
      }
      if (matched == 0) continue;
      const std::size_t other = label_words.size() > matched ? label_words.size() - matched : 0;
      scored.push_back(Scored{std::move(label), matched, other});
    }
  }
  std::ranges::stable_sort(scored, [](const Scored& a, const Scored& b) {
    if (a.matched != b.matched) return a.matched > b.matched;
    if (a.other != b.other) return a.other < b.other;
    return a.label < b.label;
  });
  auto last = std::unique(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.label == b.label; });
  scored.erase(last, scored.end());
  if (scored.empty()) return "";
  std::string list;
  for (std::size_t i = 0; i < scored.size() && i < 5; ++i) list += (i == 0 ? "" : ", ") + in_quotes(scored[i].label);
  return " The labels in that window closest to it are " + list + " - if one of them is the control you meant, send that label exactly.";
}

namespace {

// The control a matched static text (or, failing a match, a static text containing the query)
// labels; none when there is none or two different ones.
std::optional<std::size_t> control_for_label(const Value& elements, const std::vector<std::size_t>& matched,
                                             std::string_view query) {
  auto role_at = [&](std::size_t p) { return string_member(elements[p], "role"); };
  if (matched.size() == 1) {
    if (!is_static(role_at(matched[0]))) return std::nullopt;
    return nearest_input_control(elements, matched[0]).value_or(matched[0]);
  }
  if (matched.size() > 1 && !std::ranges::all_of(matched, [&](std::size_t p) { return is_static(role_at(p)); })) {
    return std::nullopt;
  }
  const auto q = collapse_whitespace(query);
  if (base::text::char_count(q) <= 11 && q.find(' ') == std::string::npos) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!is_targetable(elements[i]) || !static_text_contains(elements[i], q)) continue;
    const auto control = nearest_input_control(elements, i).value_or(i);
    if (found && *found != control) return std::nullopt;
    found = control;
  }
  return found;
}

}  // namespace

std::optional<std::string> role_named_by_text(const Value& elements, std::string_view query) {
  const auto word = collapse_whitespace(query);
  if (word.empty() || word.find(' ') != std::string::npos || !elements.is_array()) return std::nullopt;
  for (const auto& e : elements) {
    auto r = string_member(e, "role");
    if (r && is_input_control_role(*r) && roles_equal(*r, word)) return r;
  }
  return std::nullopt;
}

std::vector<desktop_semantics_labels::ElementSummary> ambiguity_summaries(const std::vector<const Value*>& elements,
                                                                         const char* key) {
  std::vector<desktop_semantics_labels::ElementSummary> out;
  for (const auto* e : elements) {
    if (auto summary = desktop_semantics_labels::element_summary(*e, key)) out.push_back(std::move(*summary));
  }
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) { return a.text != b.text ? a.text < b.text : a.id < b.id; });
  auto last = std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id == b.id; });
  out.erase(last, out.end());
  if (out.size() > 8) out.resize(8);
  return out;
}

std::expected<Value, std::string> find_ui_element(const Value& read, std::string_view window_id, std::string_view query,
                                                  const std::optional<std::string>& role, bool passages) {
  auto snapshot_id = string_member(read, "snapshot_id");
  if (!snapshot_id) return std::unexpected(std::string("element lookup could not read that window"));
  const Value* listed = member(read, "elements");
  const Value elements = listed != nullptr && listed->is_array() ? *listed : Value::array();
  const bool walk_limited = json_true(read, "truncated");
  auto role_is = [&](const Value& e, std::string_view wanted) {
    auto r = string_member(e, "role");
    return r && roles_equal(*r, wanted);
  };
  std::vector<Candidate> candidates;
  std::vector<std::size_t> positions;
  std::uint64_t role_matches = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    if (!is_targetable(e)) continue;
    if (!role || role_is(e, *role)) ++role_matches;
    candidates.push_back(candidate_fields(e, Mode::lookup));
    positions.push_back(i);
  }
  const auto matches = search_texts(candidates, role, query, Mode::lookup);
  // The tied best matches.
  std::vector<std::size_t> tied;
  for (const auto& m : matches) {
    if (m.rank != matches.front().rank) break;
    tied.push_back(positions[m.candidate]);
  }
  std::optional<std::size_t> unique;
  std::vector<const Value*> choices;
  std::string choice_key = "title";
  std::uint64_t matched = 0;
  if (tied.size() == 1) {
    unique = tied[0];
  } else if (!tied.empty()) {
    for (auto p : tied) choices.push_back(&elements[p]);
    choice_key = std::string(matches.front().field);
    matched = tied.size();
  }
  auto answer = [&](std::size_t position) { return find_result(*snapshot_id, window_id, read, query, elements[position]); };
  if (passages) {
    if (auto owner = control_for_label(elements, tied, query); owner && (!role || role_is(elements[*owner], *role))) {
      Value out = answer(*owner);
      out["text_match"] = Value{{"query", std::string(query)}};
      return out;
    }
  }
  if (tied.empty()) {
    auto named = role_named_by_text(elements, query);
    if (named && role && !roles_equal(*named, *role)) named.reset();
    if (!named && role && passages) named = role;
    if (named) {
      std::vector<std::size_t> of_role;
      for (auto p : positions) {
        if (role_is(elements[p], *named)) of_role.push_back(p);
      }
      if (of_role.size() == 1) {
        unique = of_role[0];
      } else if (!of_role.empty()) {
        for (auto p : of_role) choices.push_back(&elements[p]);
        choice_key = "role";
        matched = of_role.size();
      }
    }
  }
  if (unique) return answer(*unique);
  if (choices.empty()) {
    return std::unexpected(no_match_message(role_matches, candidates.size(), query, role, walk_limited) +
                           closest_labels_sentence(elements, query));
  }
  const auto summaries = ambiguity_summaries(choices, choice_key.c_str());
  Value list = Value::array();
  for (const auto& c : summaries) list.push_back(Value{{"element_id", c.id}, {"role", c.role}, {"title", c.text}});
  Value out = Value::object();
  out["app_name"] = or_null(read, "app_name");
  out["candidates"] = std::move(list);
  out["matched"] = matched;
  out["note"] = ambiguity_note(query, matched, summaries.size());
  out["snapshot_id"] = *snapshot_id;
  out["status"] = "ambiguous";
  out["window_id"] = std::string(window_id);
  return out;
}

}  // namespace app_lib::companion_core::desktop_semantic_find
