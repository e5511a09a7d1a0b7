#pragma once
// The browsers the browser bridge knows, by their fixed identity. The text form is what JSON,
// settings and commands carry; the log form is what log lines show.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/read.hpp"

namespace app_lib::companion_core::korvel_browser {

enum class BrowserId : std::uint8_t {
  safari,
  chrome,
  chrome_beta,
  chrome_dev,
  chrome_canary,
  chromium,
  edge,
  edge_beta,
  edge_dev,
  edge_canary,
  brave,
  brave_beta,
  brave_nightly,
  arc,
  dia,
};

std::string_view text_form(BrowserId id);  // "chrome_beta"
std::string_view log_form(BrowserId id);   // "ChromeBeta"
// The browser of a text form (exact bytes), or nothing.
std::optional<BrowserId> parse_browser_id(std::string_view text);

// Read from and written as the text form (a one-key object form is read as a choice too).
void json_read(const base::json::Node& node, BrowserId& out);
void json_write(base::json::Ordered& out, const BrowserId& value);

}  // namespace app_lib::companion_core::korvel_browser
