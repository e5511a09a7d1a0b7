#include "app_lib/companion_core/korvel_browser/page_view.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/tabs.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::korvel_browser::page_view {

namespace {

using json = nlohmann::json;
using Fault = std::unexpected<std::string>;

// A whole number of zero or more, whether the JSON value holds it signed or unsigned.
std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Fault fault(std::string what) { return Fault("the browser sent an unreadable page: " + what); }

std::string type_fault(std::string_view field, std::string_view expected) {
  return fmt::format("{} must be {}", field, expected);
}

std::optional<std::string> read_text(const json& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return type_fault(field, "a text");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_texts(const json& v, std::string_view field, std::vector<std::string>& out) {
  if (!v.is_array()) return type_fault(field, "a list of texts");
  for (const json& item : v) {
    if (!item.is_string()) return type_fault(field, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::string> read_count(const json& v, std::string_view field, std::optional<std::uint64_t>& out) {
  auto n = unsigned_of(v);
  if (!n) return type_fault(field, "a whole number of zero or more");
  out = *n;
  return std::nullopt;
}

std::optional<std::string> read_flag(const json& v, std::string_view field, std::optional<bool>& out) {
  if (!v.is_boolean()) return type_fault(field, "true or false");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_rows(const json& v, std::vector<Row>& out) {
  if (!v.is_array()) return type_fault("rows", "a list");
  for (std::size_t i = 0; i < v.size(); ++i) {
    const json& item = v[i];
    if (!item.is_object()) return fmt::format("row {} is not an object", i);
    auto id = item.find("id");
    if (id == item.end()) return fmt::format("row {} has no id", i);
    auto n = unsigned_of(*id);
    if (!n) return fmt::format("row {} has an id that is not a whole number of zero or more", i);
    Row row;
    row.id = *n;
    for (auto it = item.begin(); it != item.end(); ++it)
      if (it.key() != "id") row.fields[it.key()] = it.value();
    out.push_back(std::move(row));
  }
  return std::nullopt;
}

std::optional<std::string> read_frames(const json& v, std::vector<FrameView>& out) {
  if (!v.is_array()) return type_fault("frames", "a list");
  for (std::size_t i = 0; i < v.size(); ++i) {
    const json& item = v[i];
    FrameView f;
    if (item.is_object()) {
      if (auto it = item.find("id"); it != item.end()) {
        auto n = unsigned_of(*it);
        if (!n) return fmt::format("frame {} has an id that is not a whole number", i);
        f.id = *n;
      }
      if (auto it = item.find("url"); it != item.end()) {
        if (!it->is_string()) return fmt::format("frame {} has a url that is not a text", i);
        f.url = it->get<std::string>();
      }
      if (auto it = item.find("document"); it != item.end()) {
        if (!it->is_string()) return fmt::format("frame {} has a document that is not a text", i);
        f.document = it->get<std::string>();
      }
    } else if (item.is_array()) {
      if (item.size() > 3) return fmt::format("frame {} has more than three fields", i);
      if (item.size() > 0) {
        auto n = unsigned_of(item[0]);
        if (!n) return fmt::format("frame {} has an id that is not a whole number", i);
        f.id = *n;
      }
      if (item.size() > 1) {
        if (!item[1].is_string()) return fmt::format("frame {} has a url that is not a text", i);
        f.url = item[1].get<std::string>();
      }
      if (item.size() > 2) {
        if (!item[2].is_string()) return fmt::format("frame {} has a document that is not a text", i);
        f.document = item[2].get<std::string>();
      }
    } else {
      return fmt::format("frame {} is neither an object nor a list", i);
    }
    out.push_back(std::move(f));
  }
  return std::nullopt;
}

constexpr std::string_view kFields[] = {"document", "numbering",        "url",          "title",   "headings",
                                        "rows",     "omitted",          "omitted_sections", "sign_in_form",
                                        "off_screen", "media",          "alerts",       "pdf",     "frames"};

// One field by its place in the field order; JSON null counts as missing only for media.
std::optional<std::string> read_field(std::size_t index, const json& v, PageView& view) {
  switch (index) {
    case 0: return read_text(v, "document", view.document);
    case 1: return read_text(v, "numbering", view.numbering);
    case 2: return read_text(v, "url", view.url);
    case 3: return read_text(v, "title", view.title);
    case 4: return read_texts(v, "headings", view.headings);
    case 5: return read_rows(v, view.rows);
    case 6: return read_count(v, "omitted", view.omitted);
    case 7:
      if (!v.is_array()) return type_fault("omitted_sections", "a list");
      view.omitted_sections.assign(v.begin(), v.end());
      return std::nullopt;
    case 8: return read_flag(v, "sign_in_form", view.sign_in_form);
    case 9: return read_count(v, "off_screen", view.off_screen);
    case 10:
      if (v.is_null()) return std::nullopt;
      if (!v.is_array()) return type_fault("media", "a list");
      view.media = std::vector<json>(v.begin(), v.end());
      return std::nullopt;
    case 11: return read_texts(v, "alerts", view.alerts);
    case 12: return read_flag(v, "pdf", view.pdf);
    case 13: return read_frames(v, view.frames);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> seconds_of(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  return unsigned_of(*it);
}

std::string text_or_empty(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<PageView, std::string> parse_page(const json& value) {
  PageView view;
  if (value.is_object()) {
    // Keys are unique in a parsed value: the reader keeps the last of repeated keys.
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) continue;
      if (auto err = read_field(i, *it, view)) return fault(*err);
    }
    return view;
  }
  if (value.is_array()) {
    // A shorter list leaves the later fields at their defaults; a longer one is refused.
    if (value.size() > std::size(kFields))
      return fault(fmt::format("a page list has {} fields, at most {} are known", value.size(), std::size(kFields)));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto err = read_field(i, value[i], view)) return fault(*err);
    return view;
  }
  return fault(fmt::format("expected an object or a list, got {}", value.type_name()));
}

std::string format_clock(std::uint64_t seconds) { return fmt::format("{}:{:02}", seconds / 60, seconds % 60); }

std::optional<std::string> describe_media_entry(const json& entry, bool with_times) {
  if (!entry.is_object()) return std::nullopt;
  auto element = entry.find("element");
  if (element == entry.end() || !element->is_string()) return std::nullopt;
  const std::string kind = element->get<std::string>();
  const std::string state = text_or_empty(entry, "state");
  if (kind != "session") {
    std::string time_part;
    auto position = seconds_of(entry, "position");
    auto duration = seconds_of(entry, "duration");
    if (with_times && position && duration)
      time_part = " " + format_clock(*position) + "/" + format_clock(*duration);
    else if (with_times && position)
      time_part = " " + format_clock(*position);
    double volume = 1.0;
    if (auto v = entry.find("volume"); v != entry.end() && v->is_number()) volume = v->get<double>();
    bool muted = false;
    if (auto m = entry.find("muted"); m != entry.end() && m->is_boolean()) muted = m->get<bool>();
    std::string volume_part;
    if (muted)
      volume_part = " muted";
    else if (volume < 1.0)
      volume_part = fmt::format(" volume {}%", static_cast<long long>(std::round(volume * 100.0)));
    return fmt::format("{} {}{}{}", kind, state, time_part, volume_part);
  }
  const std::string title = text_or_empty(entry, "title");
  if (title.empty()) return std::nullopt;
  const std::string artist = text_or_empty(entry, "artist");
  const std::string name = artist.empty() ? title : title + " - " + artist;
  std::string state_part = state.empty() || state == "none" ? std::string() : " " + state;
  return "now playing " + json(name).dump() + state_part;
}

std::optional<std::vector<std::string>> media_lines(const std::optional<std::vector<json>>& media, bool with_times) {
  if (!media) return std::nullopt;
  std::vector<std::string> lines;
  for (const json& entry : *media)
    if (auto line = describe_media_entry(entry, with_times)) lines.push_back(std::move(*line));
  return lines;
}

json alerts_to_json(const std::vector<std::string>& alerts) {
  json out = json::array();
  for (const auto& a : alerts) out.push_back(a);
  return out;
}

json row_to_element(const Row& row, bool links) {
  json element = row.fields.is_object() ? row.fields : json::object();
  json url;
  if (auto it = element.find("url"); it != element.end()) {
    url = std::move(*it);
    element.erase("url");
  }
  if (links && url.is_string()) {
    element["url"] = std::string(base::text::first_chars(url.get_ref<const std::string&>(), 150));
  }
  element["id"] = row.id;
  return element;
}

void add_omission_notes(const PageView& view, json& object) {
  if (view.omitted && *view.omitted != 0) {
    object["omitted"] = *view.omitted;
    if (!view.omitted_sections.empty()) object["omitted_sections"] = view.omitted_sections;
  }
  if (view.off_screen && *view.off_screen != 0) object["off_screen"] = *view.off_screen;
}

json render_page_view(const PageView& view, bool links) {
  json out = json::object();
  out["url"] = tabs::clean_agent_text(view.url, kUrlChars);
  out["title"] = tabs::clean_agent_text(view.title, kTitleChars);
  json elements = json::array();
  for (const Row& row : view.rows) elements.push_back(row_to_element(row, links));
  out["elements"] = std::move(elements);
  if (!view.headings.empty()) out["headings"] = view.headings;
  add_omission_notes(view, out);
  if (view.sign_in_form.value_or(false)) out["sign_in_form"] = true;
  if (auto lines = media_lines(view.media, true); lines && !lines->empty()) out["media"] = *lines;
  if (!view.alerts.empty()) out["alerts"] = alerts_to_json(view.alerts);
  if (view.pdf.value_or(false))
    out["pdf"] =
        "The tab shows a PDF, whose text cannot be read in the page; desktop_interact then:[{download:'page'}] saves "
        "it, then read the saved file.";
  return out;
}

json read_page_document(PageContext& context, json reply) {
  if (!reply.is_object()) return reply;
  auto take = [&reply](const char* key) {
    json v;
    if (auto it = reply.find(key); it != reply.end()) {
      v = std::move(*it);
      reply.erase(key);
    }
    return v;
  };
  if (json d = take("dialogs"); d.is_array())
    for (auto& item : d) context.dialogs.push_back(std::move(item));
  if (json d = take("downloads"); d.is_array())
    for (auto& item : d) context.downloads.push_back(std::move(item));
  if (json t = take("tab_id"); t.is_number_integer() && !context.tab_id) {
    if (!t.is_number_unsigned() || t.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      context.tab_id = t.get<std::int64_t>();
  }
  if (json w = take("new_window"); w.is_boolean() && w.get<bool>()) context.new_window = true;

  auto url = reply.find("url");
  if (url != reply.end() && url->is_string()) {
    const std::string& new_url = url->get_ref<const std::string&>();
    std::optional<PageIdentity> identity;
    auto document = reply.find("document");
    auto rows = reply.find("rows");
    if (document != reply.end() && document->is_string() && rows != reply.end() && rows->is_array()) {
      auto numbering = reply.find("numbering");
      identity = PageIdentity{document->get<std::string>(), numbering != reply.end() && numbering->is_string()
                                                                ? numbering->get<std::string>()
                                                                : std::string()};
    }
    const bool same_page = new_url == context.url;
    if (auto title = reply.find("title"); title != reply.end() && title->is_string())
      context.title = title->get<std::string>();
    else if (!same_page)
      context.title.clear();
    if (identity)
      context.identity = std::move(identity);
    else if (!same_page)
      context.identity.reset();
    context.url = new_url;
  }
  return reply;
}

void put_tab_id(const PageContext& context, json& object) {
  if (context.tab_id && object.is_object()) object["tab_id"] = *context.tab_id;
}

bool frame_reloaded(const FrameView& frame, const PageView& a, const PageView& b) {
  auto frame_host = tabs::url_host(frame.url);
  if (!frame_host) return false;
  for (const FrameView& g : b.frames) {
    if (g.id != frame.id || g.document == frame.document) continue;
    if (g.url.size() <= 3 || !g.url.starts_with("http")) continue;
    if (tabs::url_host(g.url) == frame_host || tabs::url_host(a.url) == frame_host) return true;
  }
  return false;
}

}  // namespace app_lib::companion_core::korvel_browser::page_view
