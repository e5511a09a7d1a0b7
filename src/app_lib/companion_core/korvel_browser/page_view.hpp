#pragma once
// The page in a tab as the extension describes it (the page view), the agent's rendering of it,
// and the page context one browser operation keeps while it talks to the extension: the tab it
// works in, the dialogs and downloads reported on the way, and the address, title and identity of
// the page last seen.
//
// Thread contract: pure functions over values; a PageContext belongs to one operation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::korvel_browser::page_view {

struct Row {
  std::uint64_t id = 0;
  nlohmann::json fields = nlohmann::json::object();  // every key but id, as it came
};

struct FrameView {
  std::uint64_t id = 0;
  std::string url;
  std::string document;
};

struct PageView {
  std::string document;
  std::string numbering;
  std::string url;
  std::string title;
  std::vector<std::string> headings;
  std::vector<Row> rows;
  std::optional<std::uint64_t> omitted;
  std::vector<nlohmann::json> omitted_sections;
  std::optional<bool> sign_in_form;
  std::optional<std::uint64_t> off_screen;
  std::optional<std::vector<nlohmann::json>> media;
  std::vector<std::string> alerts;
  std::optional<bool> pdf;
  std::vector<FrameView> frames;
};

// (document, numbering): views with equal identities number their rows the same way.
struct PageIdentity {
  std::string document;
  std::string numbering;
  friend bool operator==(const PageIdentity&, const PageIdentity&) = default;
};

struct PageContext {
  std::optional<std::int64_t> tab_id;
  std::vector<nlohmann::json> dialogs;
  std::vector<nlohmann::json> downloads;
  std::string title;
  std::string url;
  std::optional<PageIdentity> identity;
  bool new_window = false;
};

inline constexpr std::size_t kUrlChars = 500;
inline constexpr std::size_t kTitleChars = 200;

// An object read by key, an array positionally; errors read "the browser sent an unreadable
// page: " and what was wrong.
std::expected<PageView, std::string> parse_page(const nlohmann::json& value);
nlohmann::json render_page_view(const PageView& view, bool links);
void add_omission_notes(const PageView& view, nlohmann::json& object);
nlohmann::json row_to_element(const Row& row, bool links);
std::optional<std::vector<std::string>> media_lines(const std::optional<std::vector<nlohmann::json>>& media,
                                                    bool with_times);
std::optional<std::string> describe_media_entry(const nlohmann::json& entry, bool with_times);
std::string format_clock(std::uint64_t seconds);
nlohmann::json alerts_to_json(const std::vector<std::string>& alerts);

// Takes dialogs, downloads, tab_id and new_window out of a reply into the context, and notes the
// page's address, title and identity; answers the rest of the reply.
nlohmann::json read_page_document(PageContext& context, nlohmann::json reply);
void put_tab_id(const PageContext& context, nlohmann::json& object);
// Whether `frame` of view `a` shows another document in view `b`.
bool frame_reloaded(const FrameView& frame, const PageView& a, const PageView& b);

}  // namespace app_lib::companion_core::korvel_browser::page_view
