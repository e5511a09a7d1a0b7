// Dictated sentences delivered on the real X11 desktop of a private session: into mousepad's
// document and into a GTK3 entry through the clipboard and the paste keystroke, with the stop
// registered by the sequence worker reading the field through AT-SPI; the sentence stays on the
// clipboard for other programs (read back with xclip), a second dictation with an image into the
// untouched document continues the first one's image numbering, and a password entry is refused
// without a keystroke.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "app_lib/dictation_anywhere/deliver.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "base/async/test_loop.hpp"
#include "peers/build_paths.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/accessibility_tree.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"
#include "tools.hpp"
#include "waits.hpp"

namespace dictation_delivery_real_test {

namespace da = app_lib::dictation_anywhere;
namespace seq = app_lib::companion_core::desktop_dictation_sequence;
using desktop_tools::find;
using desktop_tools::run;
using desktop_waits::bring_forward;
using desktop_waits::eventually;
using desktop_waits::titled;
using namespace std::chrono_literals;



struct RealDelivery {
  std::shared_ptr<platform::desktop::Desktop> desktop;
  std::unique_ptr<seq::SequenceWorker> worker;
  base::async::TestLoop loop;
  peers::TempDir data;
  std::shared_ptr<da::DelivererServices> deliverer = std::make_shared<da::DelivererServices>();
  std::shared_ptr<da::pipeline::flights::Pipeline> pipeline = std::make_shared<da::pipeline::flights::Pipeline>();

  explicit RealDelivery(std::shared_ptr<platform::desktop::Desktop> d)
      : desktop(std::move(d)), worker(std::make_unique<seq::SequenceWorker>(desktop)) {
    auto services = std::make_shared<da::DeliveryServices>();
    services->desktop = desktop;
    services->consent_granted = [] { return true; };
    services->worker = worker.get();
    services->clock = &base::async::real_clock();
    services->blocking = da::runtime_blocking();
    services->history = std::make_shared<da::history::History>();
    services->history_context = da::history::Context{
        [this]() -> std::expected<std::filesystem::path, std::string> { return data.path(); }, [] {}};
    services->new_id = &da::new_record_id;
    deliverer->paste = services;
  }

  // What the stop command does: the window in front noted and its focused field registered.
  // The worker's answer: the number of the recording's first image.
  std::uint32_t stop(const std::string& id, const app_lib::windows_desktop_windows::ListedWindow& window) {
    const da::StopTarget target{window.pid, static_cast<std::uint32_t>(window.hwnd)};
    EXPECT_TRUE(pipeline->mark_stop(id, target));
    auto reply = std::make_shared<std::promise<std::uint32_t>>();
    auto answer = reply->get_future();
    EXPECT_TRUE(worker->send(seq::StopRegistration{id, std::pair{target.process_id, target.window}, reply}));
    if (answer.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the sequence worker did not register the stop");
    return answer.get();
  }

  da::DeliveryOutcome deliver(const std::string& id, const std::string& text) {
    da::DeliverRequest request;
    request.recording_id = id;
    request.text = text;
    request.auto_paste = true;
    auto task = loop.spawn(da::deliver(deliverer, pipeline, std::move(request)));
    EXPECT_TRUE(loop.pump_until([&] { return task.done(); }, 30s)) << "the delivery did not end within 30 s";
    if (!task.done()) throw std::runtime_error("delivery unfinished");
    auto outcome = task.get();
    if (!outcome) throw std::runtime_error("delivery refused: " + outcome.error());
    return *outcome;
  }
};

TEST(RealDictationDelivery, IntoMousepadAGtkEntryAndNeverAPasswordField) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  auto& s = **session;
  s.enter();
  auto opened = platform::desktop::open_x11(s.display());
  ASSERT_TRUE(opened) << opened.error();
  auto desktop = *opened;
  auto& d = *desktop;
  RealDelivery delivery(desktop);

  auto notes = s.home() / "dictated.txt";
  std::ofstream(notes) << "";
  ASSERT_TRUE(s.launch({"mousepad", notes.string()}));
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE(s.launch({"/usr/bin/python3", probe, "entry,secret"}, "ready"));
  std::optional<app_lib::windows_desktop_windows::ListedWindow> editor, entry, secret;
  ASSERT_TRUE(eventually([&] {
    editor = titled(d, notes.string());
    entry = titled(d, "Probe entry");
    secret = titled(d, "Probe secret");
    return editor && entry && secret;
  })) << "mousepad and the probe windows did not appear";
  auto accessibility = d.accessibility();
  ASSERT_TRUE(accessibility);
  auto reader = accessibility->open_reader(2000ms);
  ASSERT_TRUE(reader) << reader.error();

  // ---- mousepad's document ----
  std::optional<platform::desktop::FetchedElement> document;
  ASSERT_TRUE(eventually([&] {
    auto root = (*reader)->window_element(editor->hwnd);
    if (root) document = find(**reader, *root, [](const auto& p) {
      return p.text_pattern.value_or(false) && p.value_pattern.value_or(false);
    });
    return document.has_value();
  })) << "mousepad's text view was not found";
  ASSERT_TRUE(bring_forward(d, editor->hwnd));
  ASSERT_TRUE((*reader)->set_focus(document->ref));
  run(s, "printf 'the user copy' | xclip -selection clipboard -i >/dev/null 2>&1");
  ASSERT_TRUE(eventually([&] { return d.clipboard_text().value_or("") == "the user copy"; }));

  const std::string sentence = "Dictated into the editor, with commas.";
  delivery.stop("rec-editor", *editor);
  auto outcome = delivery.deliver("rec-editor", "  " + sentence + "  ");
  EXPECT_EQ(outcome.delivery, da::DeliveryState::Pasted) << outcome.delivery_code.value_or("-");
  std::string typed;
  EXPECT_TRUE(eventually([&] {
    typed = (*reader)->text(document->ref, 1000).value_or("");
    return typed == sentence;
  })) << "mousepad holds \"" << typed << "\"";
  // The sentence is left on the clipboard for other programs.
  EXPECT_EQ(run(s, "xclip -selection clipboard -o"), sentence);
  ASSERT_TRUE(outcome.history_id);
  auto saved = delivery.deliverer->paste->history->get(delivery.deliverer->paste->history_context, *outcome.history_id);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->delivery, da::DeliveryState::Pasted);

  // ---- images of consecutive dictations into the same untouched document keep one numbering ----
  // (mousepad takes no pictures: the image's paste inserts nothing, the text after it does.)
  const std::vector<std::uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  EXPECT_EQ(delivery.stop("rec-image-1", *editor), 1u);
  ASSERT_TRUE(delivery.pipeline->stage_image("rec-image-1", 0, png, std::nullopt, false, std::nullopt));
  outcome = delivery.deliver("rec-image-1", " See [1].");
  EXPECT_EQ(outcome.delivery, da::DeliveryState::Pasted) << outcome.delivery_code.value_or("-");
  EXPECT_EQ(outcome.images_pasted, 1u);
  EXPECT_TRUE(eventually([&] {
    typed = (*reader)->text(document->ref, 1000).value_or("");
    return typed == sentence + "See [1].";  // the transcript is trimmed
  })) << "mousepad holds \"" << typed << "\"";
  EXPECT_EQ(delivery.stop("rec-image-2", *editor), 2u) << "the second dictation's images do not continue the numbering";

  // ---- a GTK entry ----
  ASSERT_TRUE(bring_forward(d, entry->hwnd));
  ASSERT_TRUE(eventually([&] {
    auto field = app_lib::windows_ui_automation::read_focused_field(d);
    return field && field->value == "hello probe";
  }));
  delivery.stop("rec-entry", *entry);
  outcome = delivery.deliver("rec-entry", "and a dictated tail");
  EXPECT_EQ(outcome.delivery, da::DeliveryState::Pasted) << outcome.delivery_code.value_or("-");
  std::string value;
  EXPECT_TRUE(eventually([&] {
    auto field = app_lib::windows_ui_automation::read_focused_field(d);
    value = field && field->value ? *field->value : "";
    return value.find("and a dictated tail") != std::string::npos && value.find("hello probe") != std::string::npos;
  })) << "the entry holds \"" << value << "\"";

  // ---- a password entry: refused, nothing pressed, the sentence left on the clipboard ----
  ASSERT_TRUE(bring_forward(d, secret->hwnd));
  std::optional<std::string> before;
  ASSERT_TRUE(eventually([&] {
    auto field = app_lib::windows_ui_automation::read_focused_field(d);
    if (!field || !field->is_password) return false;
    before = field->value;
    return true;
  })) << "the password entry did not take the focus";
  delivery.stop("rec-secret", *secret);
  outcome = delivery.deliver("rec-secret", "never into a password");
  EXPECT_EQ(outcome.delivery, da::DeliveryState::Copied);
  EXPECT_EQ(outcome.delivery_code, "secure");
  auto after = app_lib::windows_ui_automation::read_focused_field(d);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value, before);
  EXPECT_EQ(run(s, "xclip -selection clipboard -o"), "never into a password");
}

}  // namespace dictation_delivery_real_test
