#include "app_lib/companion_core/direct_session_claude_app_drive.hpp"

#include <mutex>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/desktop/desktop.hpp"
#include "app_lib/claude_app_process.hpp"
#include "app_lib/companion_core/coding_app_handoff.hpp"
#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"
#include "app_lib/desktop_text_windows_input.hpp"
#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::companion_core::direct_session_claude_app_drive {

namespace {

using Clock = std::chrono::steady_clock;
using direct_session_claude_app_start::PendingAppStart;

bool in_subtree(const Snapshot& s, std::size_t element, std::size_t root) {
  std::optional<std::size_t> at = element;
  // The parent links may be anything a reader gave: bound the walk by the snapshot's size.
  for (std::size_t steps = 0; at && steps <= s.size(); ++steps) {
    if (*at == root) return true;
    if (*at >= s.size()) return false;
    at = s[*at].parent;
  }
  return false;
}

std::optional<std::size_t> ancestor(const Snapshot& s, std::size_t element, int level) {
  std::optional<std::size_t> at = element;
  for (int i = 0; i < level; ++i) {
    if (!at || *at >= s.size()) return std::nullopt;
    at = s[*at].parent;
  }
  if (at && *at >= s.size()) return std::nullopt;
  return at;
}

bool unnamed_entry(const AppElement& e) {
  return e.kind == ElementKind::TextEntry && !e.is_password && collapse_whitespace(e.name).empty();
}

std::string lower(std::string_view text) { return claude_app_process::lower_unicode(text); }

bool is_word_char(char32_t c) {
  return c == U'-' || c == U'.' || c == U'_' || u_isalnum(static_cast<UChar32>(c));
}

// The first whole-word occurrence of `needle` in `haystack`.
bool has_whole_word(const std::string& haystack, const std::string& needle) {
  for (std::size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) {
    bool before = false;
    if (pos > 0) {
      std::size_t back = pos - 1;
      while (back > 0 && !base::text::is_char_boundary(haystack, back)) --back;
      std::size_t at = back;
      before = is_word_char(base::text::next_code_point(haystack, at));
    }
    bool after = false;
    if (pos + needle.size() < haystack.size()) {
      std::size_t at = pos + needle.size();
      after = is_word_char(base::text::next_code_point(haystack, at));
    }
    if (!before && !after) return true;
  }
  return false;
}

bool differs(const Snapshot& a, const Snapshot& b) { return a.size() != b.size() || !same_elements(a, b); }

struct BringForward {
  Clock::time_point bound;
  std::optional<Clock::time_point> last_raise;
};

bool bring_forward(ClaudeAppUi& ui, BringForward& state, const DriveTimes& times) {
  for (;;) {
    if (ui.now() >= state.bound) return false;
    if (ui.user_idle() && ui.claude_in_front()) return true;
    if (ui.user_idle() && (!state.last_raise || ui.now() >= *state.last_raise + times.raise_every)) {
      state.last_raise = ui.now();
      const bool raised = ui.raise_app_window();
      base::log::info(kTarget, "[claude-app-start] bringing Claude forward: {}", raised);
    }
    ui.sleep_for(times.poll);
  }
}

bool send_app_keys(ClaudeAppUi& ui, std::vector<std::uint32_t> modifiers, std::uint32_t key, std::string_view label) {
  if (!ui.claude_in_front()) return false;
  if (!ui.send_chord(modifiers, key)) {
    base::log::info(kTarget, "[claude-app-start] {} not sent: the desktop did not take the keys", label);
    return false;
  }
  return true;
}

// Polls `probe` until it gives a value or `until` has passed (checked after each poll).
template <class F>
auto poll_until(ClaudeAppUi& ui, Clock::time_point until, const DriveTimes& times, F probe) -> decltype(probe()) {
  for (;;) {
    auto found = probe();
    if (found) return found;
    if (ui.now() >= until) return found;
    ui.sleep_for(times.poll);
  }
}

}  // namespace

ElementKind kind_of(std::string_view name) {
  if (name == "Edit" || name == "Document" || name == "ComboBox") return ElementKind::TextEntry;
  if (name == "Button") return ElementKind::Button;
  if (name == "Text") return ElementKind::Text;
  return ElementKind::Other;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::string piece;
  std::size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += piece;
    piece.clear();
  };
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = base::text::next_code_point(text, pos);
    if (base::text::is_white_space(c))
      flush();
    else
      piece.append(text.substr(start, pos - start));
  }
  flush();
  return out;
}

std::string last_word(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  const auto cut = folder.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? folder : folder.substr(cut + 1));
}

std::optional<std::size_t> find_composer(const Snapshot& s) {
  std::vector<std::size_t> focused;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (unnamed_entry(s[i]) && s[i].has_keyboard_focus) focused.push_back(i);
  if (focused.size() == 1) return focused[0];
  std::vector<std::size_t> qualified;
  for (std::size_t c = 0; c < s.size(); ++c) {
    if (!unnamed_entry(s[c])) continue;
    for (int level = 1; level <= 8; ++level) {
      const auto a = ancestor(s, c, level);
      if (!a) break;
      bool send_button = false;
      for (std::size_t b = 0; b < s.size() && !send_button; ++b) {
        if (s[b].kind != ElementKind::Button || !in_subtree(s, b, *a)) continue;
        const std::string name = lower(collapse_whitespace(s[b].name));
        send_button = name == "send" || name.starts_with("send ");
      }
      if (!send_button) continue;
      bool other_entry = false;
      for (std::size_t e = 0; e < s.size() && !other_entry; ++e)
        other_entry = e != c && s[e].kind == ElementKind::TextEntry && in_subtree(s, e, *a);
      if (!other_entry) qualified.push_back(c);
      break;
    }
  }
  if (qualified.size() == 1) return qualified[0];
  return std::nullopt;
}

bool near_composer(const Snapshot& s, std::size_t composer, std::size_t element) {
  for (int level = 1; level <= 8; ++level) {
    const auto a = ancestor(s, composer, level);
    if (!a) return false;
    if (in_subtree(s, element, *a)) return true;
  }
  return false;
}

bool in_task_folder(const Snapshot& s, std::size_t composer, std::string_view folder) {
  const std::string name = lower(folder);
  if (name.empty()) return true;
  if (composer >= s.size()) return false;
  const std::string typed = collapse_whitespace(s[composer].value);
  for (std::size_t e = 0; e < s.size(); ++e) {
    if (s[e].kind == ElementKind::TextEntry || in_subtree(s, e, composer)) continue;
    for (const std::string* text : {&s[e].name, &s[e].value}) {
      if (collapse_whitespace(*text) == typed) continue;
      if (!has_whole_word(lower(*text), name)) continue;
      if (near_composer(s, composer, e)) return true;
      goto next_element;  // this element is far from the composer: its value is not examined
    }
  next_element:;
  }
  return false;
}

std::optional<std::size_t> find_prompt_field(const Snapshot& s, std::string_view prompt) {
  const std::string wanted = collapse_whitespace(prompt);
  if (wanted.empty()) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i].kind != ElementKind::TextEntry || s[i].is_password || collapse_whitespace(s[i].value) != wanted) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

std::optional<std::size_t> prompt_ready(const Snapshot& s, std::optional<std::size_t> field, std::string_view folder) {
  if (!field || *field >= s.size() || !s[*field].has_keyboard_focus || !in_task_folder(s, *field, folder))
    return std::nullopt;
  return field;
}

bool same_elements(const Snapshot& a, const Snapshot& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

Diagnostics diagnostics(const Snapshot& s, std::optional<std::size_t> composer) {
  Diagnostics out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& e = s[i];
    const bool blank = base::text::trim_white_space(e.name).empty();
    if (composer && e.kind != ElementKind::TextEntry && !blank && out.labels_near.size() < 20 &&
        near_composer(s, *composer, i))
      out.labels_near.push_back(e.name);
    if (e.kind == ElementKind::TextEntry) out.fields.emplace_back(e.name, e.value.empty(), e.has_keyboard_focus);
    if (e.kind == ElementKind::Button && !blank && out.buttons.size() < 40) out.buttons.push_back(e.name);
  }
  return out;
}

std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
  return out + "]";
}

std::string fields_text(const std::vector<std::tuple<std::string, bool, bool>>& fields) {
  std::string out = "[";
  for (std::size_t i = 0; i < fields.size(); ++i)
    out += fmt::format("{}(\"{}\", {}, {})", i ? ", " : "", std::get<0>(fields[i]), std::get<1>(fields[i]),
                       std::get<2>(fields[i]));
  return out + "]";
}

std::string AppDriveOutcome::debug() const {
  switch (kind) {
    case Kind::Started:
      return "Started";
    case Kind::NotOpened:
      return fmt::format("NotOpened(\"{}\")", reason);
    case Kind::Left:
      return fmt::format("Left(\"{}\")", reason);
  }
  return "Started";
}

std::vector<ClipboardItem> prompt_clipboard(std::string_view prompt) {
  return {{"text/plain;charset=utf-8", std::string(prompt)}, {"x-kde-passwordManagerHint", "secret"}};
}

std::optional<SavedClipboard> stage_prompt_clipboard(ClaudeAppUi& ui, std::string_view prompt) {
  auto saved = ui.clipboard_items();
  if (!saved) return std::nullopt;
  if (!ui.set_clipboard(prompt_clipboard(prompt))) {
    (void)ui.set_clipboard(*saved);
    return std::nullopt;
  }
  const auto sequence = ui.clipboard_sequence();
  if (!sequence) return std::nullopt;
  return SavedClipboard{std::move(*saved), *sequence};
}

void restore_saved_clipboard(ClaudeAppUi& ui, SavedClipboard saved) {
  // Someone copied something since the prompt went on: theirs stays.
  if (ui.clipboard_sequence() != saved.sequence) return;
  (void)ui.set_clipboard(saved.items);
}

AppDriveOutcome open_new_session(ClaudeAppUi& ui, const PendingAppStart& start, const std::string& prompt,
                                 Clock::time_point deadline, const DriveTimes& times) {
  const std::string folder = last_word(start.cwd);
  const auto full_bound = ui.now() + times.overall;
  BringForward state{std::min(full_bound, deadline), std::nullopt};
  if (!bring_forward(ui, state, times)) return AppDriveOutcome::not_opened("Claude did not come forward");

  const Snapshot before = ui.snapshot();
  if (!send_app_keys(ui, {kControl}, kKeyN, "New session"))
    return AppDriveOutcome::not_opened("Claude's New session command was not found");
  base::log::info(kTarget, "[claude-app-start] new session opened");

  auto until = std::min(ui.now() + times.session_wait, state.bound);
  auto shown = poll_until(ui, until, times, [&]() -> std::optional<std::pair<std::size_t, Snapshot>> {
    Snapshot x = ui.snapshot();
    if (!differs(x, before)) return std::nullopt;
    auto c = find_composer(x);
    if (c && in_task_folder(x, *c, folder)) return std::pair{*c, std::move(x)};
    return std::nullopt;
  });
  if (!shown) {
    const Snapshot y = ui.snapshot();
    const auto c = find_composer(y);
    const auto d = diagnostics(y, c);
    base::log::info(kTarget,
                    "[claude-app-start] no session in {}: view changed {}, composer {}, labels near it {}, fields "
                    "(label, empty, focused) {}, buttons {}",
                    folder, differs(y, before), c.has_value(), list_text(d.labels_near), fields_text(d.fields),
                    list_text(d.buttons));
    return AppDriveOutcome::not_opened("the new session is not in the task folder");
  }

  if (!shown->second[shown->first].has_keyboard_focus) (void)ui.focus(shown->first);
  until = std::min(ui.now() + times.focus_wait, state.bound);
  auto focused = poll_until(ui, until, times, [&]() -> std::optional<std::size_t> {
    const Snapshot x = ui.snapshot();
    auto c = find_composer(x);
    if (c && in_task_folder(x, *c, folder) && x[*c].has_keyboard_focus) return c;
    return std::nullopt;
  });
  if (!focused) return AppDriveOutcome::not_opened("the new session's composer did not take the keyboard");

  const std::string kept = "Claude did not keep the keyboard on the new session";
  if (!bring_forward(ui, state, times)) return AppDriveOutcome::not_opened(kept);
  {
    const Snapshot x = ui.snapshot();
    const auto c = find_composer(x);
    if (!c || *c != *focused || !in_task_folder(x, *c, folder) || !x[*c].has_keyboard_focus)
      return AppDriveOutcome::not_opened(kept);
  }
  // The paste: the prompt goes on the clipboard (the user's kept aside) and Ctrl+V to Claude.
  std::optional<SavedClipboard> saved;
  if (ui.claude_in_front()) {
    saved = stage_prompt_clipboard(ui, prompt);
    if (!saved) base::log::info(kTarget, "[claude-app-start] the prompt could not go on the clipboard");
  }
  if (!saved || !send_app_keys(ui, {kControl}, kKeyV, "paste")) {
    if (saved) restore_saved_clipboard(ui, std::move(*saved));
    return AppDriveOutcome::not_opened("the prompt could not be pasted");
  }
  state.bound = full_bound;

  until = std::min(ui.now() + times.shown_wait, state.bound);
  auto field = poll_until(ui, until, times, [&]() -> std::optional<std::size_t> {
    const Snapshot x = ui.snapshot();
    auto f = find_prompt_field(x, prompt);
    if (f && x[*f].has_keyboard_focus && in_task_folder(x, *f, folder)) return f;
    return std::nullopt;
  });
  restore_saved_clipboard(ui, std::move(*saved));
  if (!field) return AppDriveOutcome::left("the pasted prompt did not show in Claude");

  const std::string lost = "Claude lost the keyboard before Enter";
  if (!bring_forward(ui, state, times)) return AppDriveOutcome::left(lost);
  {
    const Snapshot x = ui.snapshot();
    const auto ready = prompt_ready(x, find_prompt_field(x, prompt), folder);
    if (!ready || *ready != *field) return AppDriveOutcome::left(lost);
  }
  const bool entered = send_app_keys(ui, {}, kReturn, "Enter");
  base::log::info(kTarget, "[claude-app-start] Enter pressed: {}", entered);
  if (!entered) return AppDriveOutcome::left("Enter was not pressed");

  until = std::min(ui.now() + times.taken_wait, state.bound);
  const auto taken = poll_until(ui, until, times, [&]() -> std::optional<bool> {
    const Snapshot x = ui.snapshot();
    if (direct_session_claude_app_start::find_app_session(start)) return true;
    if (!x.empty() && !find_prompt_field(x, prompt)) return true;
    return std::nullopt;
  });
  if (!taken) return AppDriveOutcome::left("Claude did not take the prompt in time");
  return AppDriveOutcome::started();
}

// ---- the user's desktop

namespace {

// The Claude app on a desktop: its windows found by their process's executable, their elements
// read through the accessibility tree (each remembered by its window and child positions for
// the focus step), key chords sent through the desktop's synthesised input and the clipboard
// through the desktop's.
class DesktopClaudeUi final : public ClaudeAppUi {
 public:
  DesktopClaudeUi(std::shared_ptr<platform::desktop::Desktop> desktop, coding_app_handoff::CodingAppIdentity identity)
      : desktop_(std::move(desktop)), identity_(std::move(identity)) {}

  Snapshot snapshot() override {
    Snapshot out;
    std::vector<ElementRef> refs;
    for (auto window : claude_windows()) {
      auto read = windows_ui_tree::read_tree(
          *desktop_, window, {3000, 1500, 48}, [](const windows_ui_tree::UiTreeNode& n) { return n.is_password; },
          true);
      if (!read) continue;
      const std::size_t base_index = out.size();
      for (const auto& node : read->nodes) {
        AppElement e;
        if (node.parent) e.parent = *node.parent + base_index;
        e.name = node.name.value_or("");
        e.value = node.value.value_or("");
        e.is_password = node.is_password;
        e.has_keyboard_focus = node.focused.value_or(false);
        e.kind = kind_of(node.control_type);
        out.push_back(std::move(e));
        refs.push_back(ElementRef{window, node.path, node.control_type, node.name});
      }
    }
    refs_ = std::move(refs);
    return out;
  }
  bool claude_in_front() override {
    auto front = desktop_->foreground_window();
    return front && is_claude(*front);
  }
  bool user_idle() override {
    const auto activity = desktop_->input_activity();
    return activity.since_user_input && *activity.since_user_input >= std::chrono::milliseconds(1000) &&
           activity.since_any_input && *activity.since_any_input >= std::chrono::milliseconds(1500);
  }
  bool raise_app_window() override {
    auto windows = claude_windows();
    return !windows.empty() && desktop_->request_foreground(windows.front());
  }
  bool focus(std::size_t index) override {
    if (index >= refs_.size()) return false;
    auto failed = focus_step(refs_[index]);
    if (!failed) return true;
    base::log::info(kTarget, "[claude-app-start] UI Automation action failed: {}", *failed);
    return false;
  }
  bool send_chord(const std::vector<std::uint32_t>& modifiers, std::uint32_t key) override {
    auto sent = desktop_text_windows::send_key_chord(*desktop_, modifiers, key);
    if (!sent) base::log::info(kTarget, "[claude-app-start] keys not taken: {}", sent.error());
    return sent.has_value();
  }
  std::optional<std::uint64_t> clipboard_sequence() override {
    auto sequence = desktop_->clipboard_sequence();
    if (!sequence) return std::nullopt;
    return *sequence;
  }
  std::optional<std::vector<ClipboardItem>> clipboard_items() override {
    auto items = desktop_->clipboard_items();
    if (!items) return std::nullopt;
    std::vector<ClipboardItem> out;
    for (auto& item : *items) out.push_back(ClipboardItem{std::move(item.format), std::move(item.data)});
    return out;
  }
  bool set_clipboard(const std::vector<ClipboardItem>& items) override {
    std::vector<platform::desktop::ClipboardItem> out;
    for (const auto& item : items) out.push_back(platform::desktop::ClipboardItem{item.format, item.data});
    return desktop_->set_clipboard(std::move(out)).has_value();
  }
  Clock::time_point now() override { return desktop_->now(); }
  void sleep_for(std::chrono::milliseconds d) override { desktop_->sleep_for(d); }

 private:
  struct ElementRef {
    platform::desktop::WindowHandle window = 0;
    std::vector<std::size_t> path;
    std::string control_type;
    std::optional<std::string> name;
  };

  // Reaches the element again along its path and gives it the keyboard focus; the failure's text.
  std::optional<std::string> focus_step(const ElementRef& ref) {
    constexpr auto kBound = std::chrono::milliseconds(1500);
    const auto started = desktop_->now();
    auto reader = windows_ui_tree::create_automation(*desktop_, 1500);
    if (!reader) return reader.error();
    auto current = (*reader)->window_element(ref.window);
    if (!current) return "this window is not available to UI Automation: " + current.error().text;
    for (const auto position : ref.path) {
      if (desktop_->now() - started >= kBound) return std::string("this window took too long to answer");
      auto children = (*reader)->children(current->ref);
      if (!children) return std::string("the element is no longer reachable in this window; refresh the UI tree");
      if (position >= children->size() || !(*children)[position]) {
        return fmt::format("no element at position {} of its parent any more; refresh the UI tree",
                           std::min<std::size_t>(position, 2147483647));
      }
      current = std::move(*(*children)[position]);
    }
    const auto node = windows_ui_tree::element_actions_and_states(
        current->properties, std::nullopt, static_cast<std::uint8_t>(std::min<std::size_t>(ref.path.size(), 255)), ref.path);
    if (node.control_type != ref.control_type || node.name != ref.name) return std::string("the element changed before the action");
    if (auto focused = desktop_semantic_focus_uia::set_focus(**reader, current->ref); !focused) return focused.error();
    return std::nullopt;
  }

  bool is_claude(platform::desktop::WindowHandle window) {
    auto facts = desktop_->window_facts(window);
    if (!facts || facts->pid == 0) return false;
    auto path = desktop_->process_image_path(facts->pid);
    return path && coding_app_handoff::image_matches(identity_, *path);
  }
  std::vector<platform::desktop::WindowHandle> claude_windows() {
    std::vector<platform::desktop::WindowHandle> out;
    auto windows = desktop_->top_level_windows();
    if (!windows) return out;
    for (auto w : *windows) {
      auto facts = desktop_->window_facts(w);
      if (!facts || !facts->visible || facts->iconic || facts->tool_window || facts->owned || facts->shell ||
          facts->title.empty() || facts->cloaked.value_or(false))
        continue;
      if (is_claude(w)) out.push_back(w);
    }
    return out;
  }
  std::shared_ptr<platform::desktop::Desktop> desktop_;
  coding_app_handoff::CodingAppIdentity identity_;
  std::vector<ElementRef> refs_;  // of the latest snapshot, index for index
};

std::mutex& driver_mutex() {
  static std::mutex m;
  return m;
}
AppDriver& driver_slot() {
  static AppDriver d;
  return d;
}

}  // namespace

AppDriveOutcome drive_app(const PendingAppStart& start, const std::string& prompt, Clock::time_point deadline) {
  auto handoff = coding_app_handoff::platform();
  auto* desktop_platform = dynamic_cast<coding_app_handoff::DesktopCodingAppPlatform*>(handoff.get());
  auto identity = desktop_platform ? desktop_platform->app_identity(coding_app_handoff::CodingApp::Claude)
                                   : std::nullopt;
  if (!identity) return AppDriveOutcome::not_opened("the Claude app was not found");
  DesktopClaudeUi ui(platform::desktop::system_desktop(), *identity);
  return open_new_session(ui, start, prompt, deadline);
}

std::unique_ptr<ClaudeAppUi> desktop_claude_ui(std::shared_ptr<platform::desktop::Desktop> desktop,
                                               coding_app_handoff::CodingAppIdentity identity) {
  return std::make_unique<DesktopClaudeUi>(std::move(desktop), std::move(identity));
}

void set_app_driver(AppDriver driver) {
  std::lock_guard lock(driver_mutex());
  driver_slot() = std::move(driver);
}

AppDriveOutcome run_app_driver(const PendingAppStart& start, const std::string& prompt, Clock::time_point deadline) {
  AppDriver driver;
  {
    std::lock_guard lock(driver_mutex());
    driver = driver_slot();
  }
  return driver ? driver(start, prompt, deadline) : drive_app(start, prompt, deadline);
}

}  // namespace app_lib::companion_core::direct_session_claude_app_drive
