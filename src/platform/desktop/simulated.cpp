#include "platform/desktop/simulated.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace platform::desktop {

namespace {

class SimulatedFocus final : public Element {
 public:
  explicit SimulatedFocus(std::shared_ptr<SimulatedElement> data) : data_(std::move(data)) {}
  std::optional<int> control_type() override { return data_->control_type; }
  std::optional<std::string> name() override { return data_->name; }
  std::optional<bool> is_password() override { return data_->is_password; }
  std::optional<std::string> class_name() override { return data_->class_name; }
  std::optional<std::string> automation_id() override { return data_->automation_id; }
  bool has_value() override { return data_->has_value; }
  std::optional<std::string> value() override {
    ++data_->text_reads;
    return data_->value;
  }
  std::optional<bool> value_read_only() override { return data_->read_only; }
  bool has_text() override { return data_->has_text; }
  std::optional<std::vector<std::string>> selections(std::size_t max_chars) override {
    ++data_->text_reads;
    if (!data_->selections) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : *data_->selections) out.emplace_back(base::text::first_chars(s, max_chars));
    return out;
  }
  std::expected<std::string, std::string> document_text(std::size_t max_chars) override {
    ++data_->text_reads;
    if (!data_->document) return std::unexpected(data_->document.error());
    return std::string(base::text::first_chars(*data_->document, max_chars));
  }
  std::optional<std::vector<std::int32_t>> runtime_id() override { return data_->runtime_id; }
  std::optional<std::uint32_t> process_id() override { return data_->process_id; }
  std::optional<bool> enabled() override { return data_->enabled; }
  std::optional<bool> has_keyboard_focus() override { return data_->has_keyboard_focus; }
  std::optional<bool> text_read_only() override { return data_->text_read_only; }
  std::optional<std::vector<TextSpan>> selection_spans() override { return data_->selection_spans; }

 private:
  std::shared_ptr<SimulatedElement> data_;
};

}  // namespace

WindowHandle Simulated::add_window(WindowFacts facts) {
  std::lock_guard lock(mutex_);
  WindowHandle handle = next_handle_++;
  windows_[handle] = Window{std::move(facts)};
  z_order_.insert(z_order_.begin(), handle);
  return handle;
}

void Simulated::update(WindowHandle window, const std::function<void(WindowFacts&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it != windows_.end()) change(it->second.facts);
}

WindowFacts Simulated::facts_of(WindowHandle window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? WindowFacts{} : it->second.facts;
}

void Simulated::close(WindowHandle window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
  overlays_.erase(window);
  std::erase(z_order_, window);
  if (foreground_ == window) foreground_.reset();
}

void Simulated::bring_to_top(WindowHandle window) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(window)) return;
  std::erase(z_order_, window);
  z_order_.insert(z_order_.begin(), window);
}

void Simulated::set_process(std::uint32_t pid, Process process) {
  std::lock_guard lock(mutex_);
  processes_[pid] = std::move(process);
}

void Simulated::set_foreground(std::optional<WindowHandle> window) {
  std::lock_guard lock(mutex_);
  foreground_ = window;
}

void Simulated::refuse_foreground(WindowHandle window, bool refuse) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window); it != windows_.end()) it->second.refuses_foreground = refuse;
}

void Simulated::refuse_restore(WindowHandle window, bool refuse) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window); it != windows_.end()) it->second.refuses_restore = refuse;
}

void Simulated::fail_enumeration(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  enumeration_failure_ = std::move(reason);
}

void Simulated::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void Simulated::set_cursor(std::optional<Point> point) {
  std::lock_guard lock(mutex_);
  cursor_ = point;
}

void Simulated::set_input_activity(InputActivity activity) {
  std::lock_guard lock(mutex_);
  input_ = activity;
}

void Simulated::set_focused(std::shared_ptr<SimulatedElement> element) {
  std::lock_guard lock(mutex_);
  focused_ = std::move(element);
  focus_error_.reset();
}

void Simulated::set_focus_error(FocusError error, std::string text) {
  std::lock_guard lock(mutex_);
  focus_error_ = std::pair{error, std::move(text)};
}

void Simulated::at(std::chrono::milliseconds after, std::function<void(Simulated&)> event) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{elapsed_ + after, event_order_++, std::move(event)});
}

std::chrono::milliseconds Simulated::elapsed() const {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

int Simulated::foreground_requests() const {
  std::lock_guard lock(mutex_);
  return foreground_requests_;
}

std::expected<std::vector<WindowHandle>, std::string> Simulated::top_level_windows() {
  std::lock_guard lock(mutex_);
  if (enumeration_failure_) return std::unexpected(*enumeration_failure_);
  return z_order_;
}

std::vector<std::optional<WindowFacts>> Simulated::window_facts(std::span<const WindowHandle> windows) {
  std::lock_guard lock(mutex_);
  std::vector<std::optional<WindowFacts>> out;
  out.reserve(windows.size());
  for (auto handle : windows) {
    auto it = windows_.find(handle);
    if (it == windows_.end()) {
      out.emplace_back();
    } else {
      out.emplace_back(it->second.facts);
    }
  }
  return out;
}

bool Simulated::window_exists(WindowHandle window) {
  std::lock_guard lock(mutex_);
  return windows_.contains(window) || overlays_.contains(window);
}

std::expected<std::string, std::string> Simulated::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return std::unexpected(std::string("no such process"));
  return it->second.image_path;
}

std::optional<std::string> Simulated::process_app_name(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  return it->second.app_name;
}

std::optional<WindowHandle> Simulated::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

bool Simulated::request_foreground(WindowHandle window) {
  std::lock_guard lock(mutex_);
  ++foreground_requests_;
  auto it = windows_.find(window);
  if (it == windows_.end() || it->second.refuses_foreground) return false;
  if (it->second.facts.iconic) {
    if (it->second.refuses_restore) return false;
    it->second.facts.iconic = false;
  }
  foreground_ = window;
  std::erase(z_order_, window);
  z_order_.insert(z_order_.begin(), window);
  return true;
}

bool Simulated::minimize(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  if (!it->second.facts.iconic) {
    it->second.facts.restored = it->second.facts.frame;
    it->second.facts.iconic = true;
  }
  if (foreground_ == window) foreground_.reset();
  return true;
}

bool Simulated::restore(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  if (it->second.refuses_restore) return true;  // asked; the window stays minimised
  it->second.facts.iconic = false;
  return true;
}

bool Simulated::move(WindowHandle window, Point top_left) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.facts.frame) return false;
  auto& frame = *it->second.facts.frame;
  frame = Rect{top_left.x, top_left.y, top_left.x + (frame.right - frame.left), top_left.y + (frame.bottom - frame.top)};
  return true;
}

bool Simulated::set_frame(WindowHandle window, Rect frame) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  it->second.facts.frame = frame;
  it->second.facts.iconic = false;
  return true;
}

std::vector<Monitor> Simulated::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Point> Simulated::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

bool Simulated::move_pointer(Point point) {
  {
    std::lock_guard lock(mutex_);
    cursor_ = point;
    input_.since_any_input = std::chrono::milliseconds(0);
  }
  note_injected_input();
  return true;
}

InputActivity Simulated::input_activity() {
  std::lock_guard lock(mutex_);
  return input_;
}

std::expected<std::unique_ptr<Element>, std::pair<Desktop::FocusError, std::string>> Simulated::focused_element() {
  std::lock_guard lock(mutex_);
  if (focus_error_) return std::unexpected(*focus_error_);
  if (!focused_) return std::unexpected(std::pair{FocusError::NoFocus, std::string("no element has keyboard focus")});
  return std::make_unique<SimulatedFocus>(focused_);
}

void Simulated::set_accessibility(std::shared_ptr<Accessibility> accessibility) {
  std::lock_guard lock(mutex_);
  accessibility_ = std::move(accessibility);
}

std::shared_ptr<Accessibility> Simulated::accessibility() {
  std::lock_guard lock(mutex_);
  return accessibility_;
}

std::chrono::steady_clock::time_point Simulated::now() {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point{} + elapsed_;
}

void Simulated::sleep_for(std::chrono::milliseconds duration) {
  std::chrono::milliseconds target;
  {
    std::lock_guard lock(mutex_);
    target = elapsed_ + duration;
  }
  while (true) {
    std::function<void(Simulated&)> run;
    {
      std::lock_guard lock(mutex_);
      auto next = std::min_element(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      auto advance_to = [&](std::chrono::milliseconds to) {
        if (to <= elapsed_) return;
        auto step = to - elapsed_;
        if (input_.since_user_input) *input_.since_user_input += step;
        if (input_.since_any_input) *input_.since_any_input += step;
        elapsed_ = to;
      };
      if (next == events_.end() || next->due > target) {
        advance_to(target);
        return;
      }
      advance_to(next->due);
      run = std::move(next->run);
      events_.erase(next);
    }
    run(*this);
  }
}

}  // namespace platform::desktop

namespace platform::desktop {

void Simulated::set_pixel_model(PixelModel model) {
  std::lock_guard lock(mutex_);
  pixel_model_ = std::move(model);
}

void Simulated::fail_grabs(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  grab_failure_ = std::move(reason);
}

void Simulated::set_input_desktop_available(bool available) {
  std::lock_guard lock(mutex_);
  input_desktop_ = available;
}

std::vector<Rect> Simulated::grabs() const {
  std::lock_guard lock(mutex_);
  return grabs_;
}

bool Simulated::input_desktop_available() {
  std::lock_guard lock(mutex_);
  return input_desktop_;
}

std::expected<ScreenPixels, std::string> Simulated::grab_pixels(Rect area) {
  std::lock_guard lock(mutex_);
  grabs_.push_back(area);
  if (grab_failure_) return std::unexpected(*grab_failure_);
  const auto width = static_cast<std::int64_t>(area.right) - area.left;
  const auto height = static_cast<std::int64_t>(area.bottom) - area.top;
  if (width <= 0 || height <= 0) {
    return std::unexpected("cannot capture a " + std::to_string(width) + "x" + std::to_string(height) +
                           " region: both sides must be positive");
  }
  ScreenPixels out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.pixels.assign(static_cast<std::size_t>(width * height * 4), 0);
  for (std::int64_t r = 0; r < height; ++r) {
    for (std::int64_t col = 0; col < width; ++col) {
      const auto x = static_cast<std::int32_t>(area.left + col), y = static_cast<std::int32_t>(area.top + r);
      std::optional<std::size_t> display;
      for (std::size_t i = 0; i < monitors_.size(); ++i) {
        const auto& f = monitors_[i].frame;
        if (x >= f.left && x < f.right && y >= f.top && y < f.bottom) {
          display = i;
          break;
        }
      }
      if (!display) continue;
      std::array<std::uint8_t, 3> bgr = pixel_model_ ? pixel_model_(x, y)
                                                     : std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x & 0xFF),
                                                                                   static_cast<std::uint8_t>(y & 0xFF),
                                                                                   static_cast<std::uint8_t>(*display + 1)};
      for (const auto& [handle, overlay] : overlays_) {
        if (overlay.shown && x >= overlay.frame.left && x < overlay.frame.right && y >= overlay.frame.top &&
            y < overlay.frame.bottom)
          bgr = overlay.colour;
      }
      auto* p = &out.pixels[static_cast<std::size_t>((r * width + col) * 4)];
      p[0] = bgr[0];
      p[1] = bgr[1];
      p[2] = bgr[2];
    }
  }
  return out;
}

WindowHandle Simulated::add_own_overlay(Rect frame, std::array<std::uint8_t, 3> colour) {
  std::lock_guard lock(mutex_);
  const WindowHandle handle = next_handle_++;
  overlays_[handle] = Overlay{frame, colour, true};
  return handle;
}

bool Simulated::overlay_shown(WindowHandle overlay) const {
  std::lock_guard lock(mutex_);
  auto it = overlays_.find(overlay);
  return it != overlays_.end() && it->second.shown;
}

std::expected<std::vector<WindowHandle>, std::string> Simulated::own_capture_windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowHandle> out;
  for (auto it = overlays_.rbegin(); it != overlays_.rend(); ++it) {
    if (it->second.shown) out.push_back(it->first);
  }
  return out;
}

std::expected<void, std::string> Simulated::hide_for_capture(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto it = overlays_.find(window);
  if (it == overlays_.end()) return std::unexpected(std::string("BadWindow"));
  it->second.shown = false;
  return {};
}

std::expected<void, std::string> Simulated::show_after_capture(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto it = overlays_.find(window);
  if (it == overlays_.end()) return std::unexpected(std::string("BadWindow"));
  it->second.shown = true;
  return {};
}

}  // namespace platform::desktop

namespace platform::desktop {

void Simulated::set_held_keys(std::optional<std::vector<std::uint32_t>> keys) {
  std::lock_guard lock(mutex_);
  held_ = std::move(keys);
}

void Simulated::set_keyboard_layout_names(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  layout_names_ = std::move(names);
}

std::vector<std::string> Simulated::keyboard_layout_names() {
  std::lock_guard lock(mutex_);
  return layout_names_;
}

void Simulated::accept_inputs(std::optional<std::size_t> count) {
  std::lock_guard lock(mutex_);
  accept_limit_ = count;
}

void Simulated::on_input(std::function<void(Simulated&, const InputEvent&)> hook) {
  std::lock_guard lock(mutex_);
  input_hook_ = std::move(hook);
}

std::vector<InputEvent> Simulated::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

int Simulated::input_calls() const {
  std::lock_guard lock(mutex_);
  return input_calls_;
}

void Simulated::clear_inputs() {
  std::lock_guard lock(mutex_);
  inputs_.clear();
  input_calls_ = 0;
}

std::optional<std::vector<std::uint32_t>> Simulated::held_keys() {
  std::lock_guard lock(mutex_);
  return held_;
}

void Simulated::set_keyboard_layout(std::optional<std::map<char32_t, LayoutKey>> layout) {
  std::lock_guard lock(mutex_);
  layout_ = std::move(layout);
}

std::optional<LayoutKey> Simulated::layout_key_for_char(char32_t character) {
  std::lock_guard lock(mutex_);
  if (!layout_) return LayoutKey{keysym::of_character(character), false, false};
  auto it = layout_->find(character);
  if (it == layout_->end()) return std::nullopt;
  return it->second;
}

std::size_t Simulated::send_input(std::span<const InputEvent> events) {
  std::size_t accepted = 0;
  std::function<void(Simulated&, const InputEvent&)> hook;
  {
    std::lock_guard lock(mutex_);
    ++input_calls_;
    hook = input_hook_;
  }
  for (const auto& event : events) {
    {
      std::lock_guard lock(mutex_);
      if (accept_limit_ && accepted >= *accept_limit_) break;
      inputs_.push_back(event);
      input_.since_any_input = std::chrono::milliseconds(0);
      if (const auto* key = std::get_if<KeyInput>(&event); key != nullptr && held_) {
        std::erase(*held_, key->keysym);
        if (key->press) held_->push_back(key->keysym);
      } else if (const auto* move = std::get_if<PointerMove>(&event)) {
        cursor_ = move->point;
      }
    }
    ++accepted;
    if (hook) hook(*this, event);
  }
  if (accepted > 0) note_injected_input();
  return accepted;
}

void Simulated::copy_from_other_program(std::vector<ClipboardItem> items) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(items);
  ++sequence_;
}

void Simulated::fail_clipboard_reads(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  clipboard_read_failure_ = std::move(reason);
}

void Simulated::fail_clipboard_writes(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  clipboard_write_failure_ = std::move(reason);
}

void Simulated::on_clipboard_write(std::function<void(Simulated&)> hook) {
  std::lock_guard lock(mutex_);
  clipboard_hook_ = std::move(hook);
}

std::vector<ClipboardItem> Simulated::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::uint64_t Simulated::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

int Simulated::clipboard_writes() const {
  std::lock_guard lock(mutex_);
  return clipboard_writes_;
}

std::expected<std::uint64_t, std::string> Simulated::clipboard_sequence() {
  std::lock_guard lock(mutex_);
  if (clipboard_read_failure_) return std::unexpected(*clipboard_read_failure_);
  return sequence_;
}

std::expected<std::vector<ClipboardItem>, std::string> Simulated::clipboard_items() {
  std::lock_guard lock(mutex_);
  if (clipboard_read_failure_) return std::unexpected(*clipboard_read_failure_);
  return clipboard_;
}

std::expected<std::string, std::string> Simulated::clipboard_text() {
  std::lock_guard lock(mutex_);
  if (clipboard_read_failure_) return std::unexpected(*clipboard_read_failure_);
  auto text = clipboard_text_of(clipboard_);
  if (!text) return std::unexpected(std::string("the clipboard holds no text"));
  return std::move(*text);
}

std::expected<std::uint64_t, std::string> Simulated::set_clipboard(std::vector<ClipboardItem> items) {
  std::function<void(Simulated&)> hook;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    if (clipboard_write_failure_) return std::unexpected(*clipboard_write_failure_);
    ++clipboard_writes_;
    clipboard_ = std::move(items);
    sequence = ++sequence_;
    hook = clipboard_hook_;
  }
  if (hook) hook(*this);
  return sequence;
}

}  // namespace platform::desktop
