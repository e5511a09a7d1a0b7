// Presentations from outside: a receipt file as a later run reads it (a record, or a refusal; a
// record written back reads as the same record), a presentation request through every step
// operation, and the overlay pages' report records. Nothing ends in a crash.
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "app_lib/companion_core/event_receiver/presentation_steps.hpp"
#include "app_lib/companion_core/event_receiver/presentation_timing.hpp"
#include "app_lib/companion_core/event_receiver/presentations.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/presentation_delivery/receipt_storage.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"
#include "fuzz_support.hpp"

namespace er = app_lib::companion_core::event_receiver;
namespace pd = app_lib::companion_core::presentation_delivery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto record = pd::receipt_storage::deserialize_record(input)) {
    auto again = pd::receipt_storage::deserialize_record(pd::receipt_storage::serialize_record(*record));
    fuzz::check(again.has_value(), "a written record does not read back");
    fuzz::check(again->execution_id == record->execution_id && again->receipt == record->receipt &&
                    again->updated_ms == record->updated_ms && again->observed == record->observed,
                "a written record reads back changed");
  }

  auto request = nlohmann::json::parse(input, nullptr, false);
  if (request.is_discarded()) return 0;
  (void)er::is_single_window_semantic_sequence(request);
  (void)er::needs_global_display_lookup(request);
  (void)er::foreground_step_display(request);
  fuzz::check(er::presentation_fingerprint(request).size() == 64, "a fingerprint of another length");
  const auto completion = er::completion_ack_timeout(request);
  const auto first_paint = er::first_paint_ack_timeout(request);
  fuzz::check(completion.count() >= 10000 && completion.count() <= 600000, "a completion deadline out of bounds");
  fuzz::check(first_paint.count() >= 10000 && first_paint.count() <= 600000, "a first-paint deadline out of bounds");
  if (auto plan = er::build_acknowledgement_plan(request); plan && *plan)
    fuzz::check(!(*plan)->steps.empty() && !(*plan)->presentation_id.empty(), "a plan without steps or id");
  (void)pd::receipts::is_display_only(request);
  (void)pd::receipts::initial_receipt("p", "e", request);
  (void)er::presentations::receipt_needs_post_capture(request);
  (void)er::needs_post_interaction_capture(&request);
  if (request.is_object() && request.contains("steps") && request["steps"].is_array()) {
    for (auto step : request["steps"]) {
      (void)er::resolve_step_display(request, step);
      (void)er::capture_freshness(request, step);
      (void)er::keyboard_step_target(step);
      (void)er::validate_step_background(step);
      (void)er::validate_step_geometry(step, {1, 2, 3, 4}, 7);
    }
  }
  (void)base::json::read<pd::PresentationAcknowledgement>(request);
  (void)base::json::read<pd::PresentationFailure>(request);
  (void)base::json::read<pd::StepProgress>(request);
  return 0;
}
