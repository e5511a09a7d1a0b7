// Real toolkits besides GTK 3 in a private desktop session, driven through the desktop action
// executor as agents reach it: a GTK 4 application (GNOME Calculator: keys pressed by element and
// its display read), a Qt 5 application (FeatherPad: its tree, a lookup and a press by element,
// and it stays alive while it is read), a dialog owned by its window (GNOME Text Editor's Save
// As: listed, in front, takes the file name and its Save button is clicked where it is drawn) and
// a terminal (xterm, whose paste keys take only the primary selection); and text recognition of
// one capture of it, read again from threads of their own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"
#include "app_lib/desktop_terminal_windows.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "platform/desktop/x11.hpp"
#include "platform/ocr/text_recognition.hpp"
#include "real_executor.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace toolkits_real_test {

using desktop_waits::eventually;
using nlohmann::json;
using namespace app_lib;
using namespace app_lib::companion_core;
namespace delivery = presentation_delivery;
using namespace std::chrono_literals;

struct Desk {
  json last_lookup;
  std::unique_ptr<desktop_session::Session> session;
  std::shared_ptr<platform::desktop::Desktop> desktop;
  std::unique_ptr<desktop_real::RealExecutor> real;

  json run(std::string action, json params = nullptr) {
    auto r = real->run(std::move(action), std::move(params));
    if (!r) return json{{"error", r.error()}};
    return *r;
  }
  // The window id of the first listed window whose title begins with `prefix`; empty when none
  // came within the bound.
  std::string window(std::string_view prefix) {
    std::string id;
    eventually([&] {
      auto listed = run("get_windows");
      for (const auto& w : listed["windows"]) {
        if (w["title"].get<std::string>().starts_with(prefix)) {
          id = w["window_id"];
          return true;
        }
      }
      return false;
    });
    return id;
  }
  // The element a lookup finds in the window (its snapshot and element ids), polled until the
  // application has drawn it.
  std::optional<std::pair<std::string, std::string>> find(const std::string& window_id, const std::string& title,
                                                          std::optional<std::string> role = std::nullopt) {
    std::optional<std::pair<std::string, std::string>> found;
    last_lookup = nullptr;
    eventually([&] {
      json params{{"window_id", window_id}, {"title", title}};
      if (role) params["role"] = *role;
      last_lookup = run("find_ui_element", params);
      if (last_lookup.value("status", "") != "ok") return false;
      found = std::pair{last_lookup["snapshot_id"].get<std::string>(), last_lookup["element_id"].get<std::string>()};
      return true;
    });
    return found;
  }
};

std::optional<Desk> start_desk() {
  auto session = desktop_session::Session::start();
  if (!session) return std::nullopt;
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  if (!opened) return std::nullopt;
  Desk d;
  d.session = std::move(*session);
  d.desktop = *opened;
  d.real = std::make_unique<desktop_real::RealExecutor>("korvel-toolkits-real");
  if (!d.real->start(d.desktop).empty()) return std::nullopt;
  return d;
}

TEST(RealToolkits, Gtk4CalculatorAddsByElement) {
  auto desk = start_desk();
  if (!desk) GTEST_SKIP() << "the private desktop could not start";
  ASSERT_TRUE(desk->session->launch({"gnome-calculator"}));
  const auto calc = desk->window("Calculator");
  ASSERT_FALSE(calc.empty()) << "the calculator's window was not listed";
  // GTK 4 marks its widgets VISIBLE, never SHOWING, and measures them from its window: the keys
  // have boxes on the screen, inside the window, and each is pressed by element.
  json frame;
  for (const char* key : {"7", "+", "5", "="}) {
    auto button = desk->find(calc, key, "Button");
    ASSERT_TRUE(button) << key << ": " << desk->last_lookup.dump();
    const auto& box = desk->last_lookup["bounds"];
    const auto listed = desk->run("get_windows");  // the window has its size once its keys are drawn
    for (const auto& w : listed["windows"])
      if (w["window_id"] == calc) frame = w["frame"];
    EXPECT_GE(box["x"].get<double>(), frame["x"].get<double>()) << key;
    EXPECT_GE(box["y"].get<double>(), frame["y"].get<double>()) << key;
    EXPECT_LE(box["x"].get<double>() + box["width"].get<double>(), frame["x"].get<double>() + frame["width"].get<double>()) << key;
    EXPECT_LE(box["y"].get<double>() + box["height"].get<double>(), frame["y"].get<double>() + frame["height"].get<double>()) << key;
    if (std::string_view(key) == "7") {
      // The element under the key's centre is the key.
      auto at = desk->run("element_at_point",
                          {{"window_id", calc},
                           {"global_point", {{"x", box["x"].get<double>() + box["width"].get<double>() / 2},
                                             {"y", box["y"].get<double>() + box["height"].get<double>() / 2}}}});
      EXPECT_EQ(at.value("label", ""), "7") << at.dump();
    }
    auto pressed = desk->run("press_ui_element", {{"snapshot_id", button->first}, {"element_id", button->second}});
    ASSERT_EQ(pressed.value("status", ""), "ok") << key << ": " << pressed.dump();
  }
  // The display reads 12, and the keys the tree leaves out are named where they were left out.
  json tree;
  std::optional<std::string> display;
  EXPECT_TRUE(eventually([&] {
    tree = desk->run("get_ui_tree", {{"window_id", calc}});
    for (const auto& e : tree["elements"])
      if (e.value("focused", false) && e.contains("value")) display = e["value"];
    return display == "12";
  })) << display.value_or("no display") << "\n" << tree.dump();
  std::uint64_t named_omissions = 0;
  for (const auto& e : tree["elements"])
    for (const auto& g : e.value("omitted_children", json::array())) named_omissions += g["total"].get<std::uint64_t>() - g["shown"].get<std::uint64_t>();
  EXPECT_GT(tree.value("omitted_repeats", 0), 0) << "the key grid is no longer folded";
  EXPECT_EQ(named_omissions, tree.value("omitted_repeats", 0)) << tree.dump();
}

}  // namespace toolkits_real_test

namespace toolkits_real_test {

TEST(RealToolkits, Qt5FeatherPadIsReadAndPressedByElementAndSurvives) {
  auto desk = start_desk();
  if (!desk) GTEST_SKIP() << "the private desktop could not start";
  auto pid = desk->session->launch({"featherpad", "--standalone"}, {}, 20s, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
  ASSERT_TRUE(pid) << pid.error();
  const auto pad = desk->window("Untitled");
  ASSERT_FALSE(pad.empty()) << "FeatherPad's window was not listed";
  // Its tree reads (each property asked for on its own: a Properties.GetAll ends Qt 5's bridge).
  auto tabs = [&] {
    auto tree = desk->run("get_ui_tree", {{"window_id", pad}});
    int n = 0;
    for (const auto& e : tree["elements"]) n += e.value("role", "") == "TabItem";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return tabs() == 1; })) << "FeatherPad's tree did not show its tab";
  // The toolbar's New button, looked up and pressed by element, opens a second tab.
  auto button = desk->find(pad, "New", "Button");
  ASSERT_TRUE(button) << desk->last_lookup.dump();
  auto pressed = desk->run("press_ui_element", {{"snapshot_id", button->first}, {"element_id", button->second}});
  ASSERT_EQ(pressed.value("status", ""), "ok") << pressed.dump();
  EXPECT_TRUE(eventually([&] { return tabs() == 2; })) << "the press opened no tab";
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), 0) << "FeatherPad ended while it was read";
}

}  // namespace toolkits_real_test

namespace toolkits_real_test {

// xterm's paste keys take only the primary selection, and Ctrl+V would reach its shell as a
// quoted insert: a paste into it is refused with a text that says so, before the clipboard.
TEST(RealToolkits, APasteIntoXtermIsRefusedClearly) {
  auto desk = start_desk();
  if (!desk) GTEST_SKIP() << "the private desktop could not start";
  ASSERT_TRUE(desk->session->launch({"xterm", "-T", "Terminal probe", "-e", "bash", "--norc"}));
  const auto term = desk->window("Terminal probe");
  ASSERT_FALSE(term.empty()) << "xterm's window was not listed";
  ASSERT_TRUE(desk->desktop->set_clipboard_text("what the user copied"));
  auto pasted = desk->run("paste_text_at_point", {{"window_id", term}, {"text", "echo hello"}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(pasted.value("error", ""), app_lib::desktop_terminal_windows::kPrimaryOnlyRefusal) << pasted.dump();
  EXPECT_EQ(desk->desktop->clipboard_text().value_or(""), "what the user copied");
}

}  // namespace toolkits_real_test

namespace toolkits_real_test {

TEST(RealToolkits, SaveAsThroughTheDialogTheEditorOwns) {
  auto desk = start_desk();
  if (!desk) GTEST_SKIP() << "the private desktop could not start";
  ASSERT_TRUE(desk->session->launch({"gnome-text-editor", "--standalone"}));
  std::string editor;
  ASSERT_TRUE(eventually([&] {
    auto listed = desk->run("get_windows");
    for (const auto& w : listed["windows"]) if (w["app_name"] != "") editor = w["window_id"];
    return !editor.empty();
  }));
  auto keyed = desk->run("press_key", {{"window_id", editor}, {"keys", "Ctrl+Shift+S"}, {"x", 0}, {"y", 0}});
  ASSERT_EQ(keyed.value("status", ""), "ok") << keyed.dump();
  // The dialog is a window of its own in the list, and the one in front.
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    auto state = desk->run("get_state");
    if (!state["focused_window"].is_object() || state["focused_window"]["title"] != "Save As") return false;
    dialog = state["focused_window"]["window_id"];
    return true;
  })) << desk->run("get_state").dump();
  // It takes the file's name, pasted at its caret over the selected part of the name it proposes
  // (GTK keeps the proposed extension after it).
  const auto saved = desk->session->home() / "saved-by-dialog";
  // Its name field holds the keyboard once GTK has told the accessibility bus (GTK 4 marks no
  // window active here: the field is found in the window of the foreground title).
  ASSERT_TRUE(eventually([&] {
    auto field = app_lib::windows_ui_automation::read_focused_field(*desk->desktop);
    return field && field->name == "Name:" && field->value;
  }));
  auto pasted = desk->run("paste_text_at_point", {{"window_id", dialog}, {"text", saved.string()}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(pasted.value("status", ""), "ok") << pasted.dump();
  EXPECT_EQ(pasted.value("target_paste_verification", ""), "inserted") << pasted.dump();
  auto save = desk->find(dialog, "Save", "Button");
  ASSERT_TRUE(save) << desk->last_lookup.dump();
  const auto& box = desk->last_lookup["bounds"];
  const desktop_element_at_point::Point point{box["x"].get<double>() + box["width"].get<double>() / 2,
                                              box["y"].get<double>() + box["height"].get<double>() / 2};
  // A visible click on its Save button, in a step aimed at the editor that owns the dialog: the
  // hit test takes the dialog's button for it.
  auto owner = windows_desktop_control::find_window_by_id(*desk->desktop, editor);
  ASSERT_TRUE(owner) << owner.error();
  base::async::Runtime runtime{base::async::Runtime::Options{1, 2, 0}};
  auto registry = std::make_shared<delivery::PresentationDeliveryRegistry>();
  event_receiver::AcknowledgementPlan plan;
  plan.presentation_id = "save-as";
  plan.steps.push_back(event_receiver::StepExpectation{
      .step_id = "s1",
      .native_action = "click_point",
      .expected_element = event_receiver::ExpectedElement{"Save", "Button"},
      .display_id = 0,
      .capture_fresh_for = std::nullopt,
      .expected_native_target = std::pair{static_cast<std::int32_t>(owner->pid), static_cast<std::uint32_t>(owner->hwnd)}});
  ASSERT_TRUE(registry->insert_delivery(delivery::make_pending_delivery(plan, "ex", std::nullopt, 0, registry->clock().now()), plan));
  delivery::PresentationAcknowledgement ack;
  ack.presentation_id = "save-as";
  ack.execution_id = "ex";
  ack.step_id = "s1";
  ack.interaction_action = "click_point";
  ack.interaction_params = json{{"x", point.x}, {"y", point.y}};
  auto taken = boost::asio::co_spawn(runtime.executor(),
                                     desktop_element_at_point::verify_point_target(desk->desktop, runtime, *registry, ack, point),
                                     boost::asio::use_future)
                   .get();
  ASSERT_TRUE(taken) << taken.error();
  auto clicked = desktop_input_windows::click_at_point(*desk->desktop, point.x, point.y, desktop_actions::ClickButton::left, 1);
  ASSERT_TRUE(clicked) << clicked.error();
  // The file is on disk, and the dialog is gone.
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::exists(saved) || std::filesystem::exists(saved.string() + ".txt");
  })) << "nothing was saved as " << saved;
  EXPECT_TRUE(eventually([&] { return desk->run("get_windows")["windows"].size() == 1; }));
}

}  // namespace toolkits_real_test

namespace toolkits_real_test {

// Text recognition of one capture, read again and again from threads of their own: every read
// agrees, and each thread's OpenMP limit of active parallel levels is 0 after its first read
// (Tesseract's parallel regions run on the calling thread alone).
TEST(RealToolkits, RepeatedRecognitionOfOneImageAgreesOnOneThreadEach) {
  auto desk = start_desk();
  if (!desk) GTEST_SKIP() << "the private desktop could not start";
  ASSERT_TRUE(desk->session->launch({"gnome-calculator"}));
  const auto calc = desk->window("Calculator");
  ASSERT_FALSE(calc.empty());
  ASSERT_TRUE(desk->find(calc, "7", "Button")) << "the calculator drew no keys";
  auto window = windows_desktop_control::find_window_by_id(*desk->desktop, calc);
  ASSERT_TRUE(window) << window.error();
  auto shot = desk->desktop->grab_pixels(window->rect);
  ASSERT_TRUE(shot) << shot.error();
  auto engine = platform::ocr::TextEngine::create();
  if (!engine) GTEST_SKIP() << engine.error();
  using Levels = int (*)();
  const auto levels = reinterpret_cast<Levels>(::dlsym(RTLD_DEFAULT, "omp_get_max_active_levels"));
  std::vector<std::string> reads;
  for (int i = 0; i < 4; ++i) {
    std::string text;
    int thread_levels = -1;
    std::thread([&] {
      auto lines = (*engine)->recognize(shot->pixels.data(), shot->width, shot->height);
      if (lines)
        for (const auto& line : *lines) text += line.text + "\n";
      if (levels != nullptr) thread_levels = levels();
    }).join();
    if (levels != nullptr) EXPECT_EQ(thread_levels, 0) << "read " << i;
    reads.push_back(std::move(text));
  }
  EXPECT_NE(reads[0].find("Undo"), std::string::npos) << reads[0];
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i], reads[0]) << "read " << i;
}

}  // namespace toolkits_real_test
