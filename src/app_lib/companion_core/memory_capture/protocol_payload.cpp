#include "app_lib/companion_core/memory_capture/protocol_payload.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::memory_capture::protocol_payload {

namespace {

using Value = base::json::Value;
using Check = std::expected<void, std::string>;

constexpr std::string_view kFields = "candidate payload fields are invalid";
constexpr std::string_view kText = "candidate payload text is invalid";
constexpr std::string_view kNodeType = "candidate node type is invalid";
constexpr std::string_view kEpistemic = "candidate epistemic status is invalid";
constexpr std::string_view kQualifiers = "candidate qualifier list is invalid";
constexpr std::string_view kSections = "candidate procedure sections are invalid";
constexpr std::string_view kSection = "candidate procedure section is invalid";
constexpr std::string_view kSteps = "candidate procedure steps are invalid";
constexpr std::string_view kStep = "candidate procedure step is invalid";
constexpr std::string_view kStepId = "candidate procedure step id is invalid";
constexpr std::string_view kList = "candidate procedure list is invalid";
constexpr std::string_view kOverlay = "candidate procedure overlay is invalid";
constexpr std::string_view kOperation = "candidate procedure operation is invalid";
constexpr std::string_view kPosition = "candidate procedure position is invalid";
constexpr std::string_view kOperationText = "candidate procedure operation text is invalid";
constexpr std::string_view kActivity = "candidate procedure activity is invalid";
constexpr std::string_view kAdapts = "candidate procedure adapts is invalid";
constexpr std::string_view kShape = "candidate procedure needs sections or adapts plus overlay";
constexpr std::string_view kProfileBlank = "candidate profile needs a non-blank field";

Check fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)base::text::next_code_point(text, pos);
  return n;
}

std::string_view trimmed(const Value& value) {
  return base::text::trim_white_space(value.get_ref<const std::string&>());
}

const Value* find(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// text(n): a string whose trimmed text is 1 to n characters.
bool is_text(const Value& value, std::size_t n) {
  if (!value.is_string()) return false;
  const std::string_view t = trimmed(value);
  return !t.empty() && chars(t) <= n;
}

// blankable text(n): a string whose trimmed text is at most n characters.
bool is_blankable_text(const Value& value, std::size_t n) { return value.is_string() && chars(trimmed(value)) <= n; }

bool has_keys(const Value& object, std::initializer_list<std::string_view> required,
              std::initializer_list<std::string_view> allowed) {
  for (std::string_view key : required)
    if (find(object, key) == nullptr) return false;
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view k : required) known = known || key == k;
    for (std::string_view k : allowed) known = known || key == k;
    if (!known) return false;
  }
  return true;
}

bool is_node_type(const Value& value) {
  static constexpr std::array<std::string_view, 7> kTypes{"person",   "company",  "project", "concept",
                                                          "resource", "document", "category"};
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (auto t : kTypes)
    if (text == t) return true;
  return false;
}

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A trimmed text of 1 to `max` bytes that begins with a-z or 0-9 and holds only those and the
// extra characters.
bool is_token(const Value& value, std::size_t max, std::string_view extra) {
  if (!value.is_string()) return false;
  const std::string_view t = trimmed(value);
  if (t.empty() || t.size() > max || !lower_or_digit(t.front())) return false;
  for (char c : t)
    if (!lower_or_digit(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}
bool is_slug(const Value& value) { return is_token(value, 120, "-"); }
bool is_step_id(const Value& value) { return is_token(value, 60, "_-"); }

bool is_uuid_text(const Value& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() == 45 && !text.starts_with("urn:uuid:")) return false;  // the prefix in lower case only
  return base::text::is_uuid(text);
}

template <class Rule>
bool is_qualifier_list(const Value& value, Rule rule) {
  if (!value.is_array() || value.empty() || value.size() > 20) return false;
  for (const auto& item : value)
    if (!rule(item)) return false;
  return true;
}

bool is_procedure_list(const Value& value) {
  if (!value.is_array() || value.size() > 50) return false;
  for (const auto& item : value)
    if (!is_text(item, 500)) return false;
  return true;
}

Check check_entity(const Value& p) {
  if (!has_keys(p, {"name", "node_type"}, {"description"})) return fail(kFields);
  if (!is_text(p["name"], 200)) return fail(kText);
  if (!is_node_type(p["node_type"])) return fail(kNodeType);
  if (const Value* d = find(p, "description"); d && !is_blankable_text(*d, 8000)) return fail(kText);
  return {};
}

Check check_fact(const Value& p) {
  if (!has_keys(p, {"source_entity", "target_entity", "relationship", "claim"},
                {"source_node_type", "target_node_type", "epistemic_status", "applies_to", "activity", "audience"}))
    return fail(kFields);
  if (!is_text(p["source_entity"], 200) || !is_text(p["target_entity"], 200) || !is_text(p["relationship"], 50) ||
      !is_text(p["claim"], 8000))
    return fail(kText);
  for (const char* key : {"source_node_type", "target_node_type"}) {
    const Value* v = find(p, key);
    if (v && !v->is_null() && !is_node_type(*v)) return fail(kNodeType);
  }
  if (const Value* v = find(p, "epistemic_status")) {
    const bool ok = v->is_string() && (*v == "fact" || *v == "goal" || *v == "decision" || *v == "hypothesis");
    if (!ok) return fail(kEpistemic);
  }
  if (const Value* v = find(p, "applies_to"); v && !(v->is_string() && *v == "everywhere") &&
                                               !is_qualifier_list(*v, is_uuid_text))
    return fail(kQualifiers);
  if (const Value* v = find(p, "activity"); v && !is_qualifier_list(*v, is_slug)) return fail(kQualifiers);
  if (const Value* v = find(p, "audience"); v && !is_qualifier_list(*v, is_uuid_text)) return fail(kQualifiers);
  return {};
}

Check check_sections(const Value& sections) {
  if (!sections.is_array() || sections.size() > 30) return fail(kSections);
  std::set<std::string, std::less<>> step_ids;
  for (const auto& section : sections) {
    if (!section.is_object()) return fail(kSection);
    if (!has_keys(section, {"title", "steps"}, {})) return fail(kFields);
    if (!is_text(section["title"], 200)) return fail(kText);
    const Value& steps = section["steps"];
    if (!steps.is_array() || steps.empty() || steps.size() > 50) return fail(kSteps);
    for (const auto& step : steps) {
      if (!step.is_object()) return fail(kStep);
      if (!has_keys(step, {"step_id", "text"}, {"directions", "tips", "tools", "supplies"})) return fail(kFields);
      if (!is_step_id(step["step_id"])) return fail(kStepId);
      if (!step_ids.emplace(trimmed(step["step_id"])).second) return fail(kStepId);
      if (!is_text(step["text"], 8000)) return fail(kText);
      for (const char* key : {"directions", "tips", "tools", "supplies"})
        if (const Value* v = find(step, key); v && !is_procedure_list(*v)) return fail(kList);
    }
  }
  return {};
}

Check check_overlay(const Value& overlay) {
  if (!overlay.is_array() || overlay.size() > 100) return fail(kOverlay);
  for (const auto& item : overlay) {
    if (!item.is_object()) return fail(kOverlay);
    if (!has_keys(item, {"op", "step_id"}, {"after_step_id", "text"})) return fail(kFields);
    const Value& op = item["op"];
    if (!op.is_string() || !(op == "add" || op == "skip" || op == "move" || op == "replace")) return fail(kOperation);
    if (!is_step_id(item["step_id"])) return fail(kOperation);
    const bool places = op == "add" || op == "move";
    if (const Value* after = find(item, "after_step_id")) {
      if (!places || !(after->is_null() || is_step_id(*after))) return fail(kPosition);
    }
    const Value* text = find(item, "text");
    if (text && !is_blankable_text(*text, 8000)) return fail(kText);
    const bool has_text = text && !trimmed(*text).empty();
    const bool needs_text = op == "add" || op == "replace";
    if (needs_text != has_text) return fail(kOperationText);
  }
  return {};
}

bool is_adapts(const Value& value) {
  if (!value.is_string()) return false;
  const std::string_view t = trimmed(value);
  if (t.size() > 140) return false;
  const std::size_t at = t.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view name = t.substr(0, at);
  const std::string_view version = t.substr(at + 1);
  if (name.empty() || !lower_or_digit(name.front())) return false;
  for (char c : name)
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  if (version.empty() || version.front() < '1' || version.front() > '9') return false;
  for (char c : version)
    if (c < '0' || c > '9') return false;
  return true;
}

Check check_procedure(const Value& p) {
  if (!has_keys(p, {"title"}, {"sections", "adapts", "overlay", "tools", "quality_bar", "variables", "activity"}))
    return fail(kFields);
  if (!is_text(p["title"], 200)) return fail(kText);
  const Value* sections = find(p, "sections");
  if (sections)
    if (auto checked = check_sections(*sections); !checked) return checked;
  const Value* overlay = find(p, "overlay");
  if (overlay)
    if (auto checked = check_overlay(*overlay); !checked) return checked;
  for (const char* key : {"tools", "quality_bar", "variables"})
    if (const Value* v = find(p, key); v && !is_procedure_list(*v)) return fail(kList);
  if (const Value* v = find(p, "activity"); v && !is_slug(*v)) return fail(kActivity);
  const Value* adapts = find(p, "adapts");
  if (adapts && !is_adapts(*adapts)) return fail(kAdapts);
  const bool has_sections = sections && !sections->empty();
  const bool has_overlay = overlay && !overlay->empty();
  const bool shaped = adapts ? (has_overlay && !has_sections) : (has_sections && !has_overlay);
  if (!shaped) return fail(kShape);
  return {};
}

Check check_profile(const Value& p) {
  if (!has_keys(p, {}, {"role", "focus", "audience", "working_style", "business_url"})) return fail(kFields);
  bool non_blank = false;
  for (const auto& [key, value] : p.items()) {  // ascending byte order of the keys
    if (key == "business_url") {
      if (auto checked = check_business_url(value); !checked) return checked;
    } else if (!is_blankable_text(value, 8000)) {
      return fail(kText);
    }
    non_blank = non_blank || (value.is_string() && !trimmed(value).empty());
  }
  if (!non_blank) return fail(kProfileBlank);
  return {};
}

// ---- the business URL ----

bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_ipv6(std::string_view text) {
  const std::string copy(text);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, copy.c_str(), &addr) == 1;
}

bool is_letter(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0; }
bool is_digit(char32_t cp) {
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(base::text::next_code_point(text, pos));
  return out;
}

bool is_domain_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::vector<std::string_view> labels;
  while (true) {
    const std::size_t dot = host.find('.');
    labels.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) return false;
  for (std::string_view label : labels) {
    const auto cps = code_points(label);
    if (cps.empty()) return false;
    auto edge = [](char32_t cp) { return is_letter(cp) || is_digit(cp); };
    if (!edge(cps.front()) || !edge(cps.back())) return false;
    for (char32_t cp : cps)
      if (!edge(cp) && cp != U'-') return false;
  }
  const std::string_view last = labels.back();
  const auto last_cps = code_points(last);
  bool all_letters = last_cps.size() >= 2;
  for (char32_t cp : last_cps) all_letters = all_letters && is_letter(cp);
  return all_letters || (last.size() > 4 && last.starts_with("xn--"));
}

bool is_host_name(std::string_view host) {
  return base::text::equals_ignoring_ascii_case(host, "localhost") || is_dotted_quad(host) || is_domain_name(host);
}

// The domain-to-ASCII step of a standard URL parser (UTS 46, non-transitional, bidi and joiner
// checks, hyphen and length rules off).
bool domain_to_ascii(std::string_view host) {
  UErrorCode status = U_ZERO_ERROR;
  const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
  UIDNA* idna = uidna_openUTS46(options, &status);
  if (U_FAILURE(status) || idna == nullptr) return false;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  (void)uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status)) return false;
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  return (info.errors & ~ignored) == 0;
}

}  // namespace

Check check_business_url(const Value& value) {
  const Check invalid = fail(kBusinessUrlInvalid);
  if (!value.is_string()) return invalid;
  const std::string_view text = trimmed(value);
  if (text.empty()) return {};
  if (chars(text) > 500) return invalid;
  for (char32_t cp : code_points(text))
    if (base::text::is_white_space(cp)) return invalid;
  std::size_t scheme_end = 0;
  if (base::text::equals_ignoring_ascii_case(text.substr(0, 8), "https://")) {
    scheme_end = 8;
  } else if (base::text::equals_ignoring_ascii_case(text.substr(0, 7), "http://")) {
    scheme_end = 7;
  } else {
    return invalid;
  }
  const std::string_view rest = text.substr(scheme_end);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.empty()) return invalid;
  std::string_view host_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (user.empty() || user.front() == ':' || user.find('@') != std::string_view::npos) return invalid;
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return invalid;
  }
  if (host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos || !is_ipv6(host_port.substr(1, close - 1))) return invalid;
    const std::string_view after = host_port.substr(close + 1);
    // What a URL parser takes after the bracketed address: nothing, or a port.
    if (!after.empty() && (after.front() != ':' || !is_port(after.substr(1)))) return invalid;
    return {};
  }
  std::string_view host = host_port;
  if (const std::size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    if (!is_port(host_port.substr(colon + 1))) return invalid;
  }
  if (host.empty() || host.find(':') != std::string_view::npos || !is_host_name(host)) return invalid;
  if (!domain_to_ascii(host)) return invalid;
  return {};
}

std::expected<void, std::string> validate_payload(CandidateType type, const Value& payload) {
  switch (type) {
    case CandidateType::entity: return check_entity(payload);
    case CandidateType::fact: return check_fact(payload);
    case CandidateType::procedure: return check_procedure(payload);
    case CandidateType::profile: return check_profile(payload);
  }
  return fail(kFields);
}

}  // namespace app_lib::companion_core::memory_capture::protocol_payload
