#pragma once
// The Claude desktop app on the simulated desktop: its window (its process runs the app's
// executable) beside another application's, its accessibility tree (a home view, and after
// Ctrl+N a new session with the task folder's label, an unnamed composer and a Send button), the
// key chords it takes from the desktop's synthesised input (Ctrl+N, Ctrl+V pastes the clipboard's
// text into the focused composer, Enter sends it and writes the session's transcript), and the
// desktop's clipboard with its sequence number. Everything runs in the desktop's virtual time.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/coding_app_handoff_platform.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"

namespace simulated_claude_app {

namespace pd = platform::desktop;

class SimulatedClaudeApp {
 public:
  static constexpr std::uint32_t kPid = 4242;
  static constexpr std::uint32_t kOtherPid = 4343;

  explicit SimulatedClaudeApp(std::filesystem::path transcript) : transcript_(std::move(transcript)) {
    desktop->set_process(kPid, pd::Simulated::Process{"/opt/Claude/claude", "Claude"});
    desktop->set_process(kOtherPid, pd::Simulated::Process{"/usr/bin/editor", "Editor"});
    other = desktop->add_window(facts(kOtherPid, "notes.txt - Editor"));
    window = desktop->add_window(facts(kPid, "Claude"));
    desktop->set_foreground(window);
    // Nobody has touched the keyboard or the pointer for an hour.
    desktop->set_input_activity({std::chrono::hours(1), std::chrono::hours(1)});
    desktop->copy_from_other_program({{"text/plain;charset=utf-8", "the user's copy"}});
    desktop->set_accessibility(tree);
    pd::ElementProperties root_props;
    root_props.name = "Claude";
    root_props.control_type = 50032;
    root = tree->add(root_props);
    tree->set_window_root(window, root);
    home = tree->add(text_props("Home"), root);
    desktop->on_input([this](pd::Simulated&, const pd::InputEvent& e) { on_key(e); });
  }

  app_lib::companion_core::coding_app_handoff::CodingAppIdentity identity() const { return {"\\opt\\claude\\", "claude"}; }

  // ---- the app's behaviour, set by a test ----
  std::string folder_label = "repo";  // the folder a new session shows
  bool writes_transcript = true;
  bool enter_clears = true;
  std::function<void(SimulatedClaudeApp&)> after_paste;  // runs once the paste landed
  // The keys taken, by name.
  std::vector<std::string> keys;

  std::shared_ptr<pd::Simulated> desktop = std::make_shared<pd::Simulated>();
  std::shared_ptr<pd::SimulatedTree> tree = std::make_shared<pd::SimulatedTree>();
  pd::WindowHandle window = 0, other = 0;
  std::uint64_t root = 0, home = 0, composer = 0;

  std::string composer_text() const { return composer == 0 ? std::string() : tree->text_of(composer); }
  void set_composer_text(std::string text) { tree->set_text(composer, std::move(text)); }
  // The user keeps using the keyboard for the next `length` of virtual time.
  void user_busy_for(std::chrono::milliseconds length) {
    desktop->set_input_activity({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    for (auto at = std::chrono::milliseconds(0); at < length; at += std::chrono::milliseconds(200)) {
      desktop->at(at, [](pd::Simulated& d) { d.set_input_activity({std::chrono::milliseconds(0), std::chrono::milliseconds(0)}); });
    }
  }

 private:
  static pd::WindowFacts facts(std::uint32_t pid, std::string title) {
    pd::WindowFacts f;
    f.pid = pid;
    f.visible = true;
    f.cloaked = false;
    f.title = std::move(title);
    f.frame = pd::Rect{0, 0, 1200, 800};
    return f;
  }
  static pd::ElementProperties text_props(std::string name) {
    pd::ElementProperties p;
    p.name = std::move(name);
    p.control_type = 50020;
    return p;
  }
  void open_session() {
    if (composer != 0) return;
    tree->remove(home);
    pd::ElementProperties group;
    group.control_type = 50026;
    const auto header = tree->add(group, root);
    tree->add(text_props(folder_label), header);
    const auto composer_group = tree->add(group, root);
    pd::ElementProperties entry;
    entry.control_type = 50004;
    entry.name = "";
    entry.keyboard_focusable = true;
    entry.value_pattern = true;
    entry.focused = false;
    composer = tree->add(entry, composer_group);
    tree->set_text(composer, "");
    pd::ElementProperties send;
    send.control_type = 50000;
    send.name = "Send message";
    send.invoke = true;
    tree->add(send, composer_group);
  }
  bool composer_focused() const { return composer != 0 && tree->properties_of(composer).focused.value_or(false); }

  void on_key(const pd::InputEvent& e) {
    const auto* key = std::get_if<pd::KeyInput>(&e);
    if (key == nullptr) return;
    if (key->keysym == pd::keysym::kControlL) {
      ctrl_ = key->press;
      return;
    }
    if (!key->press || desktop->foreground_window() != window) return;
    if (ctrl_ && key->keysym == 'n') {
      keys.push_back("Ctrl+N");
      open_session();
    } else if (ctrl_ && key->keysym == 'v') {
      keys.push_back("Ctrl+V");
      if (composer_focused()) set_composer_text(composer_text() + desktop->clipboard_text().value_or(""));
      if (after_paste) after_paste(*this);
    } else if (!ctrl_ && key->keysym == pd::keysym::kReturn) {
      keys.push_back("Enter");
      if (writes_transcript) {
        std::filesystem::create_directories(transcript_.parent_path());
        std::ofstream out(transcript_);
        out << nlohmann::json{{"type", "user"},
                              {"entrypoint", "claude-desktop"},
                              {"message", {{"role", "user"}, {"content", composer_text()}}}}
                   .dump()
            << "\n";
      }
      if (enter_clears) set_composer_text("");
    }
  }

  std::filesystem::path transcript_;
  bool ctrl_ = false;
};

}  // namespace simulated_claude_app
