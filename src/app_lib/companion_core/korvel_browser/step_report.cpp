#include "app_lib/companion_core/korvel_browser/step_report.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/json/text.hpp"

namespace app_lib::companion_core::korvel_browser::step_report {

namespace {

using nlohmann::json;

struct KindRow {
  std::string_view key;
  enum class Where { own, on, on_or_own } where;
};
constexpr std::array<KindRow, 20> kKinds = {{
    {"show", KindRow::Where::own},         {"fill", KindRow::Where::own},       {"check", KindRow::Where::own},
    {"uncheck", KindRow::Where::own},      {"select", KindRow::Where::own},     {"click", KindRow::Where::own},
    {"double_click", KindRow::Where::own}, {"right_click", KindRow::Where::own}, {"hover", KindRow::Where::own},
    {"upload", KindRow::Where::own},       {"scroll", KindRow::Where::on_or_own}, {"drag", KindRow::Where::own},
    {"download", KindRow::Where::own},     {"press", KindRow::Where::on},       {"type", KindRow::Where::on},
    {"click_at", KindRow::Where::on},      {"hover_at", KindRow::Where::on},    {"scroll_at", KindRow::Where::on},
    {"go", KindRow::Where::on},            {"media", KindRow::Where::on},
}};

std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool has_text(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_string();
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<std::string> text_items(const json& object, std::string_view key) {
  std::vector<std::string> out;
  const json* v = member(object, key);
  if (v && v->is_array())
    for (const json& item : *v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator, bool quoted) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += quoted ? json_text(parts[i]) : parts[i];
  }
  return out;
}

// The instruction of a follow-up entry; `now` receives the candidates offered again by number.
std::string instruction(const json& result, const std::string& reason, const std::string& status,
                        const json& results, const page_view::PageView& before, bool refs_current,
                        std::optional<json>& now) {
  const json* now_value = member(result, "now");
  const std::string shown_now = now_value && now_value->is_string() ? json_text(*now_value) : "something else";
  const auto candidates = text_items(result, "candidates");
  const std::string quoted = join(candidates, ", ", true);
  const std::string closest = candidates.empty() ? "" : "; closest: " + quoted;

  if (reason == "gone") {
    if (refs_current && !candidates.empty()) {
      json parsed = json::array();
      bool all = true;
      for (const auto& c : candidates) {
        auto p = parse_candidate(c);
        if (!p) {
          all = false;
          break;
        }
        parsed.push_back(std::move(*p));
      }
      if (all) {
        now = std::move(parsed);
        return "re-drawn: send it again by its number in now";
      }
    }
    if (!candidates.empty()) return "re-drawn; now: " + join(candidates, "; ", false);
    return "re-drawn: nothing carries its name now";
  }
  if (reason == "hidden") return "hidden now: do what shows it again first";
  if (reason == "covered") {
    const json* by = member(result, "by");
    return "covered by " + json_text(by && by->is_string() ? *by : json("something")) + ": close that first";
  }
  if (reason == "disabled") return "disabled now: do what enables it first";
  if (reason == "reverted") return "the page took it back (shows " + shown_now + "): send it as the page writes it";
  if (reason == "replaced") return "the page shows " + shown_now + " instead: check it before sending again";
  if (reason == "not_found") return "not on the page" + closest;
  if (reason == "not_a_link") return "not a link to a file: download takes a link, or \"page\"";
  if (reason == "own_player")
    return "the page plays through its own controls: press its button, or fill its volume or position slider";
  if (reason == "no_download") return "no download began: look at the page before trying again";
  if (reason == "not_selected")
    return "nothing typed over it: the field did not take a select-all; look at it before sending text again";
  if (reason == "page_changed") return "numbered on an earlier page: use the page below";
  if (reason == "outside_page") return "the point is off the page: read it off a new screenshot (look what:'screenshot')";
  if (reason == "not_multiple") return "the list takes one option: send value as one option";
  if (reason == "no_such_option")
    return candidates.empty() ? "the list has no such option yet" : "choose one of " + quoted;
  if (reason == "target_changed")
    return "not pressed: it is " + shown_now +
           " now, not what you asked about; read the page and send it again if it is still meant";
  if (reason == "value_rejected") return "may have gone in, shows " + shown_now + ": check it before sending again";
  if (reason == "option_disabled")
    return candidates.empty() ? "that option is disabled" : "that option is disabled: choose one of " + quoted;
  if (reason == "ambiguous_option") return "several options match: name one exactly of " + quoted;
  if (reason == "download_refused") return "the browser refused the download: click the page's own download button";
  if (reason == "needs_interaction") {
    const auto options = text_items(result, "options");
    return options.empty() ? "a list to open: click it, then the option"
                           : "a list to open: click it, then one of " + join(options, ", ", true);
  }
  if (reason == "held_after_unfilled") return "press held: " + join(refused_labels(results, before), ", ", true) + " first";
  if (reason == "needs_debugger_unavailable") return "needs foreground: real input, which the browser refused here";
  if (status == "uncertain") return reason + "; may have gone in: look at the page before sending it again";
  return reason;
}

}  // namespace

std::string step_kind(const json& step) {
  if (step.is_object())
    for (const auto& row : kKinds)
      if (step.contains(row.key)) return std::string(row.key);
  return "step";
}

std::string step_label(const json& result, const page_view::PageView& before) {
  const json* ref = member(result, "ref");
  const auto number = ref ? non_negative(*ref) : std::nullopt;
  if (number) {
    for (const auto& row : before.rows) {
      if (row.id != *number) continue;
      if (const json* title = member(row.fields, "title"); title && title->is_string()) return title->get<std::string>();
      break;
    }
  }
  if (has_text(result, "target")) return text_of(result, "target");
  if (number) return fmt::format("element {}", *number);
  if (has_text(result, "kind")) return text_of(result, "kind");
  return "step";
}

std::vector<std::string> refused_labels(const json& results, const page_view::PageView& before) {
  std::vector<std::string> out;
  if (!results.is_array()) return out;
  for (const json& r : results)
    if (text_of(r, "status") == "refused" && !(has_text(r, "reason") && text_of(r, "reason") == "page_changed"))
      out.push_back(step_label(r, before));
  return out;
}

std::optional<json> parse_candidate(const std::string& text) {
  const auto first = text.find(' ');
  if (first == std::string::npos) return std::nullopt;
  std::string_view digits = std::string_view(text).substr(0, first);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const auto second = text.find(' ', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const std::string role = text.substr(first + 1, second - first - 1);
  if (!role.starts_with("AX")) return std::nullopt;
  json title = base::json::parse_outside_or_discarded(std::string_view(text).substr(second + 1));
  if (!title.is_string()) return std::nullopt;
  return json{{"id", id}, {"role", role}, {"title", std::move(title)}};
}

json build_step_report(const json& reply, const page_view::PageView& before, bool refs_current) {
  static const json kEmpty = json::array();
  const json* listed = member(reply, "results");
  const json& results = listed && listed->is_array() ? *listed : kEmpty;
  std::optional<std::string> because;
  if (const json* stopped = member(reply, "stopped"); stopped && has_text(*stopped, "because"))
    because = text_of(*stopped, "because");

  std::uint64_t completed = 0;
  json not_attempted = json::array(), not_marked = json::array(), reformatted = json::array(), follow_up = json::array();
  for (const json& result : results) {
    const std::string label = step_label(result, before);
    const std::string status = text_of(result, "status");
    if (status == "not_attempted") {
      not_attempted.push_back(label);
      continue;
    }
    if (status == "verified") {
      ++completed;
      if (const json* f = member(result, "reformatted"); f && f->is_boolean() && f->get<bool>()) {
        const json* now = member(result, "now");
        reformatted.push_back({{"name", label}, {"now", now ? *now : json("")}});
      }
      if (const json* m = member(result, "marked"); m && m->is_boolean() && !m->get<bool>()) not_marked.push_back(label);
      continue;
    }
    json entry = json::object();
    const json* step = member(result, "step");
    entry["step"] = step ? *step : json(nullptr);
    entry["name"] = label;
    if (const json* ref = member(result, "ref"); refs_current && ref) entry["ref"] = *ref;
    const std::string reason = has_text(result, "reason") ? text_of(result, "reason") : status;
    entry["reason"] = reason;
    std::optional<json> now;
    entry["next"] = instruction(result, reason, status, results, before, refs_current, now);
    if (now) entry["now"] = std::move(*now);
    follow_up.push_back(std::move(entry));
  }

  json report = json::object();
  report["completed"] = completed;
  if (because)
    report["status"] = *because == "page_changed" && completed == 0 ? "page_changed" : "stopped";
  else if (!follow_up.empty())
    report["status"] = "incomplete";
  if (!reformatted.empty()) report["reformatted"] = std::move(reformatted);
  if (!not_marked.empty()) report["not_marked"] = std::move(not_marked);
  if (because) report["stopped"] = *because;
  const bool any_not_attempted = !not_attempted.empty();
  if (any_not_attempted) report["not_attempted"] = std::move(not_attempted);
  if (!follow_up.empty()) {
    report["skipped_note"] = fmt::format("Send only the follow_up steps again, as their next says, in ONE call{}; the "
                                         "other steps are done.",
                                         any_not_attempted ? ", then the steps in not_attempted" : "");
    report["follow_up"] = std::move(follow_up);
  }
  return report;
}

json describe_step(const json& step, std::uint64_t number) {
  json out = {{"step", number}, {"kind", "step"}, {"status", "not_attempted"}};
  const json* target = nullptr;
  bool found = false;
  if (step.is_object()) {
    for (const auto& row : kKinds) {
      if (!step.contains(row.key)) continue;
      out["kind"] = std::string(row.key);
      found = true;
      switch (row.where) {
        case KindRow::Where::own: target = member(step, row.key); break;
        case KindRow::Where::on: target = member(step, "on"); break;
        case KindRow::Where::on_or_own: target = step.contains("on") ? member(step, "on") : member(step, row.key); break;
      }
      break;
    }
    if (!found) target = member(step, "on");
  }
  if (target && target->is_string()) out["target"] = *target;
  else if (target && target->is_number()) out["ref"] = *target;
  return out;
}

}  // namespace app_lib::companion_core::korvel_browser::step_report
