// The text actions and the semantic press as the executor runs them on the simulated desktop:
// the consent and owner checks first, one delivery of each, and copy_selection's read of the
// selection through the application ("unverified" when none can be read; never a keystroke).
#include "../../desktop_semantics/semantic_fixture.hpp"

#include <cmath>

#include "app_lib/companion_core/desktop_actions/actions_text.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/async/runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "shell/app.hpp"

namespace text_actions_test {

using namespace app_lib::companion_core::desktop_actions;
using nlohmann::json;
using platform::desktop::ClipboardItem;
using platform::desktop::KeyInput;
using platform::desktop::SimulatedElement;

shell::App make_app() {
  shell::Context context;
  context.config.identifier = "ai.korvel.desktop.test";
  context.config.product_name = "Korvel";
  return shell::App(std::move(context));
}

struct TextActions : semantic_fixture::SemanticDesktop {
  peers::TempDir dir{"korvel-text-actions"};
  peers::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  peers::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  base::async::Runtime rt{{.workers = 2, .blocking = 2}};
  shell::App app = make_app();
  ExecutorServices services;
  std::shared_ptr<app_lib::companion_core::event_receiver::EventReceiverState> state;
  // The fixture owns the desktop; the call shares it without owning it.
  std::shared_ptr<platform::desktop::Desktop> shared{std::shared_ptr<void>(), &desktop};
  std::shared_ptr<SimulatedElement> field = std::make_shared<SimulatedElement>();

  TextActions() {
    services.registry = &registry;
    field->control_type = 50004;
    field->name = "Notes";
    field->has_value = true;
    field->value = "";
    desktop.set_focused(field);
    desktop.set_foreground(form);
    desktop.on_input([this](platform::desktop::Simulated& d, const platform::desktop::InputEvent& e) {
      const auto* key = std::get_if<KeyInput>(&e);
      if (!key || !key->press) return;
      if (key->keysym == 'v') field->value = field->value.value_or("") + d.clipboard_text().value_or("");
    });
  }
  void allow(bool granted = true) { ASSERT_TRUE(app_lib::desktop_consent::write_consent(app, granted)); }

  std::optional<ActionResult> run(std::string action, json params = json::object(), bool with_owner = true) {
    std::optional<std::string> execution;
    if (with_owner) execution = owner.execution_id;
    DesktopRequest request{std::move(action), std::move(params), execution, std::nullopt, nullptr};
    std::optional<ActionOwner> action_owner;
    if (request.execution_id) action_owner = ActionOwner{*request.execution_id, std::nullopt};
    Call call{request, action_owner, &app, services, shared, rt, state};
    return rt.block_on(text_action(call));
  }
  json ok(std::string action, json params = json::object()) {
    auto answer = run(std::move(action), std::move(params));
    EXPECT_TRUE(answer && *answer) << (answer ? answer->error() : "<not handled>");
    return answer && *answer ? **answer : json();
  }
  std::string error_of(std::string action, json params = json::object(), bool with_owner = true) {
    auto answer = run(std::move(action), std::move(params), with_owner);
    if (!answer) return "<not handled>";
    if (*answer) return "<succeeded> " + (*answer)->dump();
    return answer->error();
  }
};

TEST_F(TextActions, ChecksComeFirstInEachActionsOrder) {
  allow(false);
  const std::string kInputRefusal = input_access_denied(&app).value();
  const json empty_paste = {{"text", ""}, {"x", 1}, {"y", 1}};
  EXPECT_EQ(error_of("get_focused_text_target"), kInputRefusal);
  EXPECT_EQ(error_of("copy_selection"), kInputRefusal);
  EXPECT_EQ(error_of("paste_text_at_point", empty_paste), kInputRefusal);
  // The press needs its execution before the consent is asked.
  EXPECT_EQ(error_of("press_ui_element", {{"snapshot_id", "snap"}, {"element_id", "e1"}}, false), kActionsNeedExecution);
  EXPECT_EQ(error_of("press_ui_element", {{"snapshot_id", "snap"}, {"element_id", "e1"}}), kInputRefusal);
  EXPECT_EQ(desktop.inputs().size(), 0u);

  allow();
  EXPECT_EQ(error_of("paste_text_at_point", empty_paste), "text must not be empty");
  EXPECT_EQ(error_of("paste_text_at_point", {{"text", "a"}, {"x", NAN}, {"y", 1}, {"window_id", "40:1"},
                                             {"semantic_target", {{"snapshot_id", "snap"}, {"element_id", "e1"}, {"window_id", "40:1"}}}}),
            "global x and y must be finite");
  EXPECT_EQ(error_of("paste_text_at_point", {{"text", "a"}, {"x", 1}, {"y", 1}, {"window_id", "40:1"},
                                             {"semantic_target", {{"snapshot_id", "snap"}, {"element_id", "e1"}, {"window_id", "40:1"}}}}),
            "a paste is aimed at an element or at a window's caret, not both");
  EXPECT_EQ(desktop.inputs().size(), 0u);
  EXPECT_FALSE(run("press_key").has_value());
}

TEST_F(TextActions, EachActionDoesItsWork) {
  allow();
  field->value = "draft";
  const json focused = ok("get_focused_text_target");
  EXPECT_EQ(focused["focused_text_target"]["title"], "Notes");
  EXPECT_EQ(focused["focused_text_target"]["value"], "draft");

  const json pasted = ok("paste_text_at_point", {{"text", " hello"}, {"x", 5}, {"y", 5}, {"window_id", "40:1"}});
  EXPECT_EQ(pasted["status"], "ok");
  EXPECT_EQ(field->value, "draft hello");

  tree->update(button, [](platform::desktop::ElementProperties& p) { p.invoke = true; });
  admit(button, {1});
  const json pressed = ok("press_ui_element", {{"snapshot_id", "snap"}, {"element_id", "e1"}});
  EXPECT_EQ(pressed["action"], "invoke");
  EXPECT_EQ(pressed["method"], "ui_automation");
}

// The paste of a visible step goes through the application: at a window's caret it is typed,
// aimed only at a point it is not clicked and reports that nothing took it.
TEST_F(TextActions, APasteThroughTheApplicationNeverClicks) {
  allow();
  field->value = "draft";
  auto deliver = [&](json params) {
    DesktopRequest request{"paste_text_at_point", std::move(params), owner.execution_id, std::nullopt, nullptr};
    const std::optional<ActionOwner> action_owner = ActionOwner{owner.execution_id, std::nullopt};
    Call call{request, action_owner, &app, services, shared, rt, state};
    return rt.block_on(deliver_through_application(call));
  };
  auto typed = deliver({{"text", " hello"}, {"x", 0}, {"y", 0}, {"window_id", "40:1"}});
  ASSERT_TRUE(typed && *typed) << (typed ? "no answer" : typed.error());
  EXPECT_EQ((**typed)["status"], "ok");
  EXPECT_EQ(field->value, "draft hello");
  auto at_point = deliver({{"text", " again"}, {"x", 5}, {"y", 5}});
  ASSERT_TRUE(at_point);
  EXPECT_FALSE(*at_point);
  EXPECT_EQ(field->value, "draft hello");
}

// copy_selection reads the selection through the application and never sends a keystroke: a
// Ctrl+C that nobody saw first would interrupt the program running in a terminal. The clipboard
// is not touched.
TEST_F(TextActions, CopySelectionReadsTheSelectionThroughTheApplicationWithoutAKeystroke) {
  allow();
  int keys = 0;
  desktop.on_input([&](platform::desktop::Simulated&, const platform::desktop::InputEvent& e) {
    if (std::get_if<KeyInput>(&e)) ++keys;
  });
  const std::vector<ClipboardItem> earlier{{std::string(platform::desktop::kClipboardText), "earlier"}};
  desktop.copy_from_other_program(earlier);
  const json unverified = {{"status", "unverified"}, {"text", ""}, {"reason", kCopyUnverifiedReason}};
  using Ranges = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    bool has_text;
    Ranges ranges;
    json answer;
  };
  const std::vector<Case> cases{
      {"one range", true, Ranges{{"chosen words"}},
       {{"status", "ok"}, {"text", "chosen words"}, {"method", "accessibility.text_selection"}}},
      {"two ranges", true, Ranges{{"first", "", "second"}},
       {{"status", "ok"}, {"text", "first\nsecond"}, {"method", "accessibility.text_selection"}}},
      {"nothing selected", true, Ranges{std::vector<std::string>{}}, unverified},
      {"an empty range", true, Ranges{{""}}, unverified},
      {"selection unreadable", true, std::nullopt, unverified},
      {"no text interface", false, Ranges{{"hidden"}}, unverified},
  };
  for (const auto& c : cases) {
    field->has_text = c.has_text;
    field->selections = c.ranges;
    EXPECT_EQ(ok("copy_selection"), c.answer) << c.name;
  }
  // A password field is never read.
  field->has_text = true;
  field->selections = Ranges{{"secret"}};
  field->is_password = true;
  field->text_reads = 0;
  EXPECT_EQ(error_of("copy_selection"), kCopyPasswordRefusal);
  EXPECT_EQ(field->text_reads, 0);
  EXPECT_EQ(keys, 0);
  EXPECT_EQ(desktop.clipboard(), earlier);
}

}  // namespace text_actions_test
