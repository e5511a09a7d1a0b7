// The stored consent record, the links an agent asks to open, the mount table's lines and the
// desktop's association files (MIME name patterns, mimeapps.list): each is read without a crash,
// and what the readers accept holds the promised shape.
#include <string>

#include "app_lib/desktop_app_links/link_policy.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "app_lib/desktop_paths/associations.hpp"
#include "app_lib/desktop_paths/path_rules.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace links = app_lib::desktop_app_links;
  const std::string_view text = fuzz::text(data, size);

  if (const auto consent = app_lib::desktop_consent::parse_consent(text)) {
    // What the writer stores from a record reads back as that record.
    fuzz::check(app_lib::desktop_consent::parse_consent(app_lib::desktop_consent::serialise_consent(*consent)) ==
                    consent,
                "a consent record that does not read back");
  }

  const bool web = links::is_allowed_web_url(text);
  const auto app_link = links::normalize_app_link(text);
  fuzz::check(!(web && app_link), "a text both a web address and an app link");
  if (web || app_link) fuzz::check(text.find('"') == std::string_view::npos, "a quotation mark let through");
  if (app_link) {
    fuzz::check(app_link->size() == text.size(), "an app link changed length");
    fuzz::check(app_link->find_first_of(" \t\r\n") == std::string::npos, "white space in an app link");
  }
  if (!web && !app_link) fuzz::check(!links::app_link_refusal(text).empty(), "a refusal without words");
  (void)links::normalized_url_host(text);

  for (const auto& mount : app_lib::desktop_paths::parse_mountinfo(text))
    (void)app_lib::desktop_paths::is_network_fs_type(mount.fs_type);

  namespace paths = app_lib::desktop_paths;
  for (const char* name : {"notes.txt", "README", "archive.tar.gz"}) {
    if (const auto match = paths::best_glob_match(text, name)) {
      fuzz::check(match->weight >= 0 && match->pattern_length > 0, "a pattern match without weight or pattern");
      fuzz::check(match->type.find('\n') == std::string::npos, "a type across lines");
    }
  }
  for (const auto& id : paths::listed_entries(text, "Default Applications", "text/plain"))
    fuzz::check(!id.empty() && id.find(';') == std::string::npos, "an empty or joined entry id");
  return 0;
}
