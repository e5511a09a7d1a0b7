// Texts other applications give their elements (name, automation id, class name, help text,
// value), as the window reader turns them into what an agent sees: the secret-word test never
// fails, a secure field shows none of its texts, and every shown text is clean and bounded.
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_secret_fields.hpp"
#include "app_lib/companion_core/desktop_semantics_labels.hpp"
#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

using app_lib::windows_ui_tree::UiTreeNode;

void check_clean(const std::optional<std::string>& text, std::size_t limit, std::string_view what) {
  if (!text) return;
  fuzz::check(base::text::is_valid_utf8(*text), what);
  fuzz::check(base::text::char_count(*text) <= limit + 1, what);
  for (unsigned char c : *text) fuzz::check(c >= 0x20 && c != 0x7f, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fields = app_lib::companion_core::desktop_secret_fields;
  const auto parts = fuzz::split(fuzz::text(data, size), "\n--\n");
  auto part = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= parts.size()) return std::nullopt;
    return std::string(parts[i]);
  };
  UiTreeNode n;
  n.control_type = part(0).value_or("Edit");
  n.name = part(1);
  n.automation_id = part(2);
  n.class_name = part(3);
  n.help_text = part(4);
  n.value = part(5);
  n.actions = {"setvalue"};
  n.is_password = size > 0 && data[0] % 7 == 0;
  std::vector<std::string> texts;
  for (auto p : parts) texts.emplace_back(p);
  (void)fields::secret_words(texts);
  auto e = fields::build_semantic_element(n, "id", std::nullopt, false, part(6));
  check_clean(e.title, 240, "a title is not clean");
  check_clean(e.description, 240, "a description is not clean");
  check_clean(e.value, 8192, "a value is not clean");
  if (e.is_secure) {
    fuzz::check(!e.title && !e.description && !e.value && e.value_redacted, "a secure field shows its texts");
  }
  if (e.value_redacted) fuzz::check(!e.value, "a redacted value is shown");
  nlohmann::json element{{"id", "x"}, {"role", n.control_type}, {"title", base::text::decode_utf8_lossy(part(1).value_or(""))}};
  if (auto summary = app_lib::companion_core::desktop_semantics_labels::element_summary(element, "title")) {
    fuzz::check(base::text::char_count(summary->text) <= 63, "a summary is longer than 60 characters and the mark");
  }
  return 0;
}
