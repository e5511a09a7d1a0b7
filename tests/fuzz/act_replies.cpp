// The extension's replies to an act: a step reply read into the step report (its candidates, its
// instructions) and a look read into a page view, compared with itself and with an empty page.
// The report always counts what it saw, every follow-up has its instruction, and a candidate
// that reads carries a role beginning "AX".
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/act.hpp"
#include "app_lib/companion_core/korvel_browser/page_changes.hpp"
#include "app_lib/companion_core/korvel_browser/step_report.hpp"
#include "fuzz_support.hpp"

namespace kb = app_lib::companion_core::korvel_browser;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto candidate = kb::step_report::parse_candidate(std::string(input)))
    fuzz::check((*candidate)["role"].get<std::string>().starts_with("AX"), "a candidate role without AX");
  const json reply = json::parse(input, nullptr, false);
  if (reply.is_discarded()) return 0;
  kb::page_view::PageView before;
  if (auto page = kb::page_view::parse_page(reply)) before = *page;
  for (bool current : {true, false}) {
    const json report = kb::step_report::build_step_report(reply, before, current);
    fuzz::check(report.contains("completed") && report["completed"].is_number_unsigned(), "a report without its count");
    if (report.contains("follow_up"))
      for (const json& entry : report["follow_up"])
        fuzz::check(entry.contains("next") && entry["next"].is_string() && entry.contains("reason"),
                    "a follow-up without its instruction");
    (void)report.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  (void)kb::act::page_changed_reply(reply);
  (void)kb::act::collect_step_refs(reply);
  if (reply.is_object() && reply.contains("scrolled")) (void)kb::act::scroll_position(reply["scrolled"]);
  auto same = kb::page_changes::diff_page_views(before, before, {});
  fuzz::check(same && same->empty(), "a page differs from itself");
  (void)kb::page_changes::diff_page_views({}, before, {});
  return 0;
}
