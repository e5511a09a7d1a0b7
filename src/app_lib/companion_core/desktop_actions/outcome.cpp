#include "app_lib/companion_core/desktop_actions/outcome.hpp"

#include "app_lib/companion_core/desktop_actions/reading.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

constexpr auto json_choices(const Direction*) { return j::choices("up", "down", "left", "right"); }
constexpr auto json_choices(const ScrollAmount*) { return j::choices("line", "page", "edge", "into_view"); }

constexpr auto json_record(const Target*) {
  using T = Target;
  return j::record<T>("Target", j::field<&T::snapshot_id>("snapshot_id"), j::field<&T::element_id>("element_id"),
                      j::field<&T::window_id>("window_id"))
      .deny_unknown_fields();
}

constexpr auto json_record(const PressControl*) {
  using T = PressControl;
  return j::record<T>("variant Outcome::PressControl", j::field<&T::target>("target"),
                      j::field<&T::background>("background", j::defaulted))
      .deny_unknown_fields();
}

constexpr auto json_record(const ShowMenu*) {
  using T = ShowMenu;
  return j::record<T>("variant Outcome::ShowMenu", j::field<&T::target>("target"),
                      j::field<&T::background>("background", j::defaulted))
      .deny_unknown_fields();
}

constexpr auto json_record(const InsertText*) {
  using T = InsertText;
  return j::record<T>("variant Outcome::InsertText", j::field<&T::target>("target"), j::field<&T::text>("text"),
                      j::field<&T::replace>("replace", j::defaulted),
                      j::field<&T::background>("background", j::defaulted))
      .deny_unknown_fields();
}

constexpr auto json_record(const Scroll*) {
  using T = Scroll;
  return j::record<T>("variant Outcome::Scroll", j::field<&T::target>("target"),
                      j::field<&T::direction>("direction"), j::field<&T::amount>("amount"),
                      j::field<&T::background>("background", j::defaulted))
      .deny_unknown_fields();
}

namespace {

constexpr auto kOutcomeNames = j::choices("press_control", "show_menu", "insert_text", "scroll");

struct OutcomeRead {
  Outcome value;
};
void json_read(const j::Node& node, OutcomeRead& out) {
  j::read_tagged(node, "internally tagged enum Outcome", "outcome", kOutcomeNames, out.value);
}

}  // namespace

base::json::Result<Outcome> parse_outcome(const j::Value& params) {
  auto read = read_params<OutcomeRead>(params);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->value);
}

}  // namespace app_lib::companion_core::desktop_actions
