#include "app_lib/companion_core/image_content/parts.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/log.hpp"

namespace app_lib::companion_core::image_content {

using Value = nlohmann::json;

namespace {

constexpr std::string_view kScreenshotTemplate =
    "[SCREENSHOT_CONTEXT] The next image is screen={0} of {1}, attached to this prompt at {2}x{3} pixels. It is a "
    "resized copy of that display, so its pixels are its own grid, not desktop coordinates. Read a target off this "
    "image and pass it unchanged as screenshot_point, screenshot_rect, or screenshot_path with screen={0}; Korvel "
    "converts it using this capture's metadata. Do not rescale it yourself and do not pass it as global_point or "
    "global_rect, which take desktop coordinates and would put the mark at the wrong distance from the display "
    "corner. [/SCREENSHOT_CONTEXT]";

std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> non_negative_integer(const Value& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

bool is_inline_image_type(std::string_view type) {
  return type == "image/png" || type == "image/gif" || type == "image/jpeg" || type == "image/webp";
}

Value image_block(std::string media_type, std::string payload) {
  return Value{{"type", "image"},
               {"source", Value{{"type", "base64"}, {"media_type", std::move(media_type)}, {"data", std::move(payload)}}}};
}

std::optional<Value> parse_data_url_image(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) {
    base::log::warn(kLogTarget, "Invalid data URL image attachment");
    return std::nullopt;
  }
  const std::string_view header = text.substr(0, comma);
  if (!header.starts_with("data:") || !header.ends_with(";base64") || header.size() < 12) {
    base::log::warn(kLogTarget, "Unsupported data URL image attachment");
    return std::nullopt;
  }
  const std::string_view payload = text.substr(comma + 1);
  if (payload.size() > kMaxInlineBase64Chars) {
    base::log::warn(kLogTarget, "Data URL image attachment exceeds size limit");
    return std::nullopt;
  }
  return image_block(std::string(header.substr(5, header.size() - 12)), std::string(payload));
}

const std::string* record_text(const Value& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* record_text(const Value& record, const char* first, const char* second) {
  if (!record.is_object()) return nullptr;
  if (record.contains(first)) return record_text(record, first);
  return record_text(record, second);
}

std::optional<Value> inline_image_block(const Value& record) {
  if (const std::string* url = record_text(record, "data_url", "dataUrl")) return parse_data_url_image(*url);
  if (const std::string* payload = record_text(record, "base64", "data")) {
    if (payload->size() > kMaxInlineBase64Chars) {
      const auto id = record.find("id");
      base::log::warn(kLogTarget, "Inline image {} exceeds size limit",
                      id == record.end() ? std::string("None") : "Some(" + id->dump() + ")");
      return std::nullopt;
    }
    const std::string* type = record_text(record, "content_type", "media_type");
    return image_block(type ? *type : std::string("image/png"), *payload);
  }
  return std::nullopt;
}

std::optional<std::string> screenshot_context_text(const Value& record) {
  const std::string* name = record_text(record, "original_filename");
  if (!name || name->size() <= 6 || !name->starts_with("screen-")) return std::nullopt;
  const std::string_view rest = std::string_view(*name).substr(7);
  const auto of = rest.find("-of-");
  if (of == std::string_view::npos) return std::nullopt;
  std::string_view n_text = rest.substr(0, of);
  if (n_text.starts_with('+')) n_text.remove_prefix(1);
  const auto n = decimal(n_text);
  std::string_view after = rest.substr(of + 4);
  std::size_t digits = 0;
  while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
  const auto m = decimal(after.substr(0, digits));
  if (!n || !m || *n < 1 || *n > *m) return std::nullopt;
  const auto width = non_negative_integer(record, "width");
  const auto height = non_negative_integer(record, "height");
  if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
  return fmt::format(fmt::runtime(kScreenshotTemplate), *n, *m, *width, *height);
}

}  // namespace app_lib::companion_core::image_content
