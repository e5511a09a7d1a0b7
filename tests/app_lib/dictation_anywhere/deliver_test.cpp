// Delivering dictations on the simulated desktop: the paste step's codes, counters, pauses and
// clipboard, the whole delivery with a fake polish (skip, timeout, too long, changed image
// references, a history that refuses, cancel, late, joins, the paste lock's order), the
// attachment route, retry and the history image commands. The sequence worker runs its own
// thread on the simulated desktop; time moves on a manual clock.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "app_lib/dictation_anywhere/deliver.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated.hpp"

namespace dictation_anywhere_deliver_test {

namespace da = app_lib::dictation_anywhere;
namespace flights = da::pipeline::flights;
namespace dp = app_lib::companion_core::dictation_polish;
namespace seq = app_lib::companion_core::desktop_dictation_sequence;
using platform::desktop::KeyInput;
using platform::desktop::SimulatedElement;
using platform::desktop::WindowFacts;
using namespace std::chrono_literals;

// A whole 1x1 PNG file (its chunks' CRCs are right).
const std::vector<std::uint8_t> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
    0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

da::images::Png png_of(std::vector<std::uint8_t> bytes) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)); }

struct Desk {
  base::async::TestLoop loop;
  std::shared_ptr<platform::desktop::Simulated> desktop = std::make_shared<platform::desktop::Simulated>();
  std::shared_ptr<SimulatedElement> field = std::make_shared<SimulatedElement>();
  std::unique_ptr<seq::SequenceWorker> worker = std::make_unique<seq::SequenceWorker>(desktop);
  peers::TempDir data;
  bool granted = true;
  platform::desktop::WindowHandle editor = 0, other = 0;
  std::vector<std::string> pasted;  // the clipboard's text at each paste keystroke ("<image>" for a picture)
  std::function<void()> on_paste;
  std::vector<nlohmann::ordered_json> progress;
  std::shared_ptr<da::DeliveryServices> services = std::make_shared<da::DeliveryServices>();
  std::shared_ptr<da::DelivererServices> deliverer = std::make_shared<da::DelivererServices>();
  std::shared_ptr<flights::Pipeline> pipeline = std::make_shared<flights::Pipeline>();
  std::shared_ptr<da::history::History> history = std::make_shared<da::history::History>();
  bool history_fails = false;
  // The fake polish: answers with `polished` after `polish_takes` (never when none).
  std::optional<std::chrono::milliseconds> polish_takes = 0ms;
  std::expected<std::string, std::string> polished = std::string("Polished text.");
  int polish_runs = 0;
  bool early_given = false;
  int next_id = 0;

  Desk() {
    editor = desktop->add_window(WindowFacts{.pid = 40, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{0, 0, 100, 100}});
    other = desktop->add_window(WindowFacts{.pid = 50, .visible = true, .title = "Other", .frame = platform::desktop::Rect{200, 0, 300, 100}});
    desktop->set_foreground(editor);
    field->control_type = 50004;
    field->has_value = true;
    field->value = "draft";
    field->selection_spans = std::vector<platform::desktop::Element::TextSpan>{{5, 5}};  // the caret at the end
    field->read_only = false;
    field->runtime_id = std::vector<std::int32_t>{7, 1};
    field->process_id = 40;
    desktop->set_focused(field);
    desktop->on_input([this](platform::desktop::Simulated& d, const platform::desktop::InputEvent& e) {
      const auto* k = std::get_if<KeyInput>(&e);
      if (!k || !k->press || k->keysym != 'v') return;
      auto items = d.clipboard();
      auto text = platform::desktop::clipboard_text_of(items);
      pasted.push_back(text ? *text : items.empty() ? "" : items.front().format == "image/png" ? "<image>" : "?");
      if (on_paste) on_paste();
    });
    services->desktop = desktop;
    services->consent_granted = [this] { return granted; };
    services->worker = worker.get();
    services->clock = &loop.clock();
    services->blocking = &in_place;
    services->copy_files = [this](const std::vector<std::string>& paths) {
      desktop->set_clipboard({{"text/uri-list", "file://" + paths.front()}});
      return true;
    };
    services->history = history;
    services->history_context = da::history::Context{
        [this]() -> std::expected<std::filesystem::path, std::string> {
          if (history_fails) return std::unexpected(std::string("dictation history: no data folder"));
          return data.path();
        },
        [] {}};
    services->new_id = [this] { return fmt::format("00000000-0000-4000-8000-{:012}", ++next_id); };
    dp::PolishHostOptions options;
    options.clock = &loop.clock();
    options.executor = loop.executor();
    options.resolve = [](std::string_view, const dp::RunnerEnvironment&) -> std::optional<dp::PolishRunner> {
      return dp::PolishRunner{dp::RunnerKind::Claude, "claude", std::nullopt, ""};
    };
    deliverer->polish_host = std::make_shared<dp::PolishHost>(options);
    deliverer->polish_host->set_runner_environment({});
    deliverer->paste = services;
    deliverer->emit_progress = [this](const nlohmann::ordered_json& p) { progress.push_back(p); };
    deliverer->polish = [this](dp::PolishRequest request) {
      ++polish_runs;
      early_given = request.early != nullptr;
      if (request.early) request.host->discard_early_runner(std::move(request.early));  // a real run ends it
      return fake_polish(&loop.clock(), polish_takes, polished, std::move(request));
    };
  }
  static boost::asio::awaitable<void> in_place(std::function<void()> job) {
    job();
    co_return;
  }
  static boost::asio::awaitable<std::expected<std::string, std::string>> fake_polish(
      base::async::Clock* clock, std::optional<std::chrono::milliseconds> takes,
      std::expected<std::string, std::string> answer, dp::PolishRequest request) {
    if (!takes) {
      auto skipped = app_lib::companion_core::one_shot_cli::process::cancelled(request.cancel);
      co_await std::move(skipped);
      co_return std::unexpected(std::string("cancelled"));
    }
    auto sleep = clock->sleep_for(*takes);
    co_await std::move(sleep);
    co_return answer;
  }

  // Runs an awaitable to its end, moving the manual clock on; fails loudly after 60 s of it.
  template <class T>
  T finish(base::async::TestTask<T>& task) {
    for (int i = 0; i < 600 && !task.done(); ++i) loop.advance(100ms);
    EXPECT_TRUE(task.done()) << "the delivery did not end within 60 s of the manual clock";
    if (!task.done()) throw std::runtime_error("unfinished");
    return task.get();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto task = loop.spawn(std::move(aw));
    return finish(task);
  }

  da::DeliverRequest request(std::string id, std::string text, std::vector<da::AiPrompt> prompts = {}) {
    da::DeliverRequest r;
    r.recording_id = std::move(id);
    r.text = std::move(text);
    r.prompts = std::move(prompts);
    r.auto_paste = true;
    return r;
  }
  std::expected<da::DeliveryOutcome, std::string> deliver(da::DeliverRequest r) {
    return run(da::deliver(deliverer, pipeline, std::move(r)));
  }
  // The stop of a recording with the editor in front, registered with the sequence worker.
  void stop(const std::string& id) {
    ASSERT_TRUE(pipeline->mark_stop(id, da::StopTarget{40, static_cast<std::uint32_t>(editor)}));
    auto reply = std::make_shared<std::promise<std::uint32_t>>();
    auto answer = reply->get_future();
    ASSERT_TRUE(worker->send(seq::StopRegistration{id, std::pair{40u, static_cast<std::uint32_t>(editor)}, reply}));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the sequence worker did not answer the stop";
  }
  std::optional<da::Record> record(const std::string& id) { return *history->get(services->history_context, id); }
  std::string clipboard_text() { return platform::desktop::clipboard_text_of(desktop->clipboard()).value_or("<none>"); }
};

struct Delivery : ::testing::Test, Desk {};

const std::vector<da::AiPrompt> kPrompts = {{"Tidy", "Tidy it up"}};

// ---- the paste step ----

TEST_F(Delivery, PasteStepCodesCountersAndClipboard) {
  struct Case {
    const char* name;
    std::optional<std::string> preset;
    std::string text;
    std::vector<std::vector<std::uint8_t>> images;
    std::vector<std::size_t> previews;
    bool registered;  // the stop was registered with the sequence worker
    std::function<void(Desk&)> arrange;
    da::DeliveryState state;
    std::optional<std::string> code;
    std::uint64_t images_pasted;
    std::vector<std::string> pastes;
    std::chrono::milliseconds paused;
  };
  const auto make_read_only_after_first = [](Desk& t) {
    t.on_paste = [&t] {
      if (t.pasted.size() == 1) t.field->read_only = true;
    };
  };
  const Case cases[] = {
      {"auto paste off", "auto_paste_off", "Hello", {}, {}, true, {}, da::DeliveryState::Copied, "auto_paste_off", 0, {}, 0ms},
      {"two images and a text", {}, "Hello", {kPng, kPng}, {}, true, {}, da::DeliveryState::Pasted, {}, 2,
       {"<image>", "<image>", "Hello"}, 800ms},
      {"the second image refused", {}, "Hello", {kPng, kPng}, {}, true, make_read_only_after_first,
       da::DeliveryState::Copied, "not_editable", 1, {"<image>"}, 400ms},
      {"one image without text", {}, "", {kPng}, {}, true, {}, da::DeliveryState::Pasted, {}, 1, {"<image>"}, 0ms},
      {"nothing at all with a code", "late", "", {}, {}, true, {}, da::DeliveryState::Failed, "clipboard", 0, {}, 0ms},
      {"only previews need no registered input", {}, "Hi", {kPng}, {0}, false, {}, da::DeliveryState::Pasted, {}, 1,
       {"<image>", "Hi"}, 400ms},
      {"an unregistered input has changed", {}, "Hi", {kPng}, {}, false, {}, da::DeliveryState::Copied,
       "input_changed", 0, {}, 0ms},
      {"a broken image ends the images, the text still goes", {}, "Hi", {{0x89, 'P', 'N', 'G'}, kPng}, {}, true, {},
       da::DeliveryState::Pasted, {}, 0, {"Hi"}, 0ms},
      {"a password field", {}, "Hi", {}, {}, true, [](Desk& t) { t.field->is_password = true; },
       da::DeliveryState::Copied, "secure", 0, {}, 0ms},
      {"no consent", {}, "Hi", {}, {}, true, [](Desk& t) { t.granted = false; }, da::DeliveryState::Copied,
       "no_permission", 0, {}, 0ms},
      {"another application in front", {}, "Hi", {}, {}, true, [](Desk& t) { t.desktop->set_foreground(t.other); },
       da::DeliveryState::Copied, "app_changed", 0, {}, 0ms},
      {"a clipboard that refuses", {}, "Hi", {}, {}, true,
       [](Desk& t) { t.desktop->fail_clipboard_writes("owner gone"); }, da::DeliveryState::Failed, "clipboard", 0,
       {}, 0ms},
  };
  for (const auto& c : cases) {
    Desk t;
    const std::string id = "rec";
    if (c.registered) t.stop(id);
    if (c.arrange) c.arrange(t);
    da::pipeline_attachments::PasteStepInput input;
    input.preset_code = c.preset;
    input.clip_text = c.text;
    for (const auto& bytes : c.images) input.images.pngs.push_back(png_of(bytes));
    input.images.preview_positions = c.previews;
    input.recording_id = id;
    input.stop_target = da::StopTarget{40, static_cast<std::uint32_t>(t.editor)};
    const auto before = t.loop.clock().now();
    flights::Cancel cancel;
    da::DeliveryContext context{*t.services, cancel};
    auto result = t.run(da::pipeline_attachments::paste_step(context, std::move(input)));
    EXPECT_EQ(result.delivery, c.state) << c.name;
    EXPECT_EQ(result.delivery_code, c.code) << c.name;
    EXPECT_EQ(result.images, c.images.size()) << c.name;
    EXPECT_EQ(result.images_pasted, c.images_pasted) << c.name;
    EXPECT_EQ(t.pasted, c.pastes) << c.name;
    EXPECT_EQ(t.loop.clock().now() - before, c.paused) << c.name;
    if (!c.text.empty() && c.code != "clipboard") EXPECT_EQ(t.clipboard_text(), c.text) << c.name;
  }
}

TEST_F(Delivery, RecordingFilesArePastedAsAFileListBeforeTheText) {
  stop("rec");
  da::pipeline_attachments::PasteStepInput input;
  input.clip_text = "See the clip";
  input.recording_files = {"/tmp/a.mp4"};
  input.recording_id = "rec";
  input.stop_target = da::StopTarget{40, static_cast<std::uint32_t>(editor)};
  flights::Cancel cancel;
  da::DeliveryContext context{*services, cancel};
  auto result = run(da::pipeline_attachments::paste_step(context, std::move(input)));
  EXPECT_EQ(result.delivery, da::DeliveryState::Pasted);
  EXPECT_EQ(result.recording_files_offered, 1u);
  EXPECT_EQ(pasted, (std::vector<std::string>{"?", "See the clip"}));
}

TEST_F(Delivery, ARaisedCancelSkipsEveryStep) {
  flights::Cancel cancel;
  cancel.signal_cancel();
  da::DeliveryContext context{*services, cancel};
  const int writes = desktop->clipboard_writes();
  EXPECT_FALSE(run(da::pipeline_attachments::copy_image_or_cancel(context, png_of(kPng))));
  EXPECT_FALSE(run(da::pipeline_attachments::input_unchanged(context, "rec")));
  EXPECT_EQ(run(da::pipeline_attachments::paste_or_cancel(context, std::nullopt, std::nullopt)),
            da::DictationPasteOutcome::CopiedAppChanged);
  EXPECT_EQ(desktop->clipboard_writes(), writes);
  EXPECT_TRUE(pasted.empty());
}

// ---- the whole delivery ----

TEST_F(Delivery, APolishedTextIsPastedSavedAnnouncedAndLoggedOnce) {
  peers::LogCapture log;
  stop("rec-1");
  auto early = std::make_shared<dp::EarlyRunner>();
  early->recording_id = "rec-1";
  deliverer->polish_host->store_early_runner(early, deliverer->polish_host->generation());
  auto outcome = deliver(request("rec-1", "  hello world  ", kPrompts));
  EXPECT_TRUE(early_given) << "the runner started early for the recording did not go with its polish";
  EXPECT_FALSE(deliverer->polish_host->holds_early_runner());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->delivery, da::DeliveryState::Pasted);
  EXPECT_EQ(outcome->ai, da::AiState::Ok);
  EXPECT_EQ(outcome->raw_chars, 11u);
  EXPECT_EQ(outcome->delivered_chars, 14u);
  EXPECT_EQ(pasted, std::vector<std::string>{"Polished text."});
  EXPECT_EQ(clipboard_text(), "Polished text.");  // left there for the user
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].dump(), R"({"recording_id":"rec-1","phase":"inserting"})");
  ASSERT_TRUE(outcome->history_id);
  auto saved = record(*outcome->history_id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->raw, "hello world");
  EXPECT_EQ(saved->enhanced, "Polished text.");
  EXPECT_EQ(saved->delivery, da::DeliveryState::Pasted);
  int lines = 0;
  for (const auto& r : log.records())
    if (r.message.starts_with("[dictation-anywhere] deliver ")) {
      ++lines;
      EXPECT_EQ(r.target, "app_lib::dictation_anywhere::pipeline::execution");
      EXPECT_TRUE(r.message.starts_with("[dictation-anywhere] deliver recording=rec-1 saved=true delivery=Pasted code=- "
                                        "ai=Ok ai_code=- raw_chars=11 delivered_chars=14 images=0 images_pasted=0 "
                                        "screen_recordings=0 recording_files_offered=0 ms="))
          << r.message;
    }
  EXPECT_EQ(lines, 1);

  // Delivered again: the stored outcome, nothing pasted.
  auto again = deliver(request("rec-1", "hello world", kPrompts));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *outcome);
  EXPECT_EQ(pasted.size(), 1u);
  EXPECT_EQ(polish_runs, 1);
}

TEST_F(Delivery, PolishFailuresDeliverTheRawText) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::chrono::milliseconds> takes;
    std::expected<std::string, std::string> answer;
    bool skip;
    std::string code;
  };
  const Case cases[] = {
      {"timeout", "short", 20s, std::string("late text"), false, "timeout"},
      {"skip", "short", std::nullopt, std::string("never"), true, "skipped"},
      {"too long", std::string(6001, 'a'), 0ms, std::string("x"), false, "transcript_too_long"},
      {"image references changed", "see [1] and [2]", 0ms, std::string("see [2] and [1]"), false, "image_references_changed"},
      {"the runner's own code", "short", 0ms, std::unexpected(std::string("empty_output")), false, "empty_output"},
  };
  for (const auto& c : cases) {
    Desk t;
    t.stop("r");
    t.polish_takes = c.takes;
    t.polished = c.answer;
    auto task = t.loop.spawn(da::deliver(t.deliverer, t.pipeline, t.request("r", c.text, kPrompts)));
    if (c.skip) {
      t.loop.advance(1s);
      t.pipeline->skip_polish("r");
    }
    auto outcome = t.finish(task);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->ai, da::AiState::NotImproved) << c.name;
    EXPECT_EQ(outcome->ai_code, c.code) << c.name;
    EXPECT_EQ(outcome->delivery, da::DeliveryState::Pasted) << c.name;
    EXPECT_EQ(t.pasted, std::vector<std::string>{c.text}) << c.name;
    EXPECT_EQ(t.record(*outcome->history_id)->ai_code, c.code) << c.name;
    if (c.skip) EXPECT_LT(t.loop.clock().now() - base::async::Clock::TimePoint{}, 5s) << "the skip did not wait for the deadline";
  }
}

TEST_F(Delivery, ARefusedHistoryStillPastesAndSaysSo) {
  peers::LogCapture log;
  history_fails = true;
  stop("r");
  auto outcome = deliver(request("r", "hello"));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->history_id);
  EXPECT_EQ(outcome->ai, da::AiState::Off);
  EXPECT_FALSE(outcome->ai_code);
  EXPECT_EQ(outcome->delivery, da::DeliveryState::Pasted);
  bool warned = false;
  for (const auto& r : log.records()) warned |= r.message.starts_with("[dictation-anywhere] history not saved: ");
  EXPECT_TRUE(warned);
}

TEST_F(Delivery, AdmissionRefusalsAndCopiedRoutes) {
  EXPECT_EQ(deliver(request("bad id", "x")).error(), "invalid_recording_id");
  EXPECT_EQ(deliver(request("r", "   ")).error(), "empty_transcript");
  EXPECT_TRUE(history->list(services->history_context)->empty());

  auto off = request("off", "Keep it");
  off.auto_paste = false;
  auto copied = deliver(off);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->delivery, da::DeliveryState::Copied);
  EXPECT_EQ(copied->delivery_code, "auto_paste_off");
  EXPECT_EQ(clipboard_text(), "Keep it");

  // A transcript of a megabyte is not polished but still delivered whole.
  stop("big");
  const std::string megabyte(1024 * 1024, 'w');
  auto big = deliver(request("big", megabyte, kPrompts));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->ai_code, "transcript_too_long");
  EXPECT_EQ(big->delivered_chars, megabyte.size());
  EXPECT_EQ(big->delivery, da::DeliveryState::Pasted);
  EXPECT_EQ(clipboard_text().size(), megabyte.size());
  pasted.clear();

  // A recording superseded by a newer one: refused, unless late, and a late one is only copied.
  auto job = std::make_shared<flights::AttachmentJob>();
  pipeline->with([&](auto& s) { s.attachment_jobs["old"] = job; });
  pipeline->supersede_pending();
  EXPECT_EQ(deliver(request("old", "x")).error(), "delivery_cancelled");
  auto late_request = request("old", "Late words", kPrompts);
  late_request.late = true;
  late_request.screen_recordings.push_back({"clip", "s", "/tmp/a.mp4", 0, 100});
  auto late = deliver(late_request);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->delivery, da::DeliveryState::Copied);
  EXPECT_EQ(late->delivery_code, "late");
  EXPECT_EQ(late->ai, da::AiState::NotImproved);
  EXPECT_EQ(late->ai_code, "late");
  EXPECT_EQ(late->screen_recordings, 0u);
  EXPECT_EQ(polish_runs, 0);
  EXPECT_EQ(clipboard_text(), "Late words");
  EXPECT_TRUE(pasted.empty());
  // Staging for the cancelled id is refused as already delivering.
  EXPECT_EQ(pipeline->stage_image("old", 0, kPng, std::nullopt, false, 1).error(), "already_delivering");
}

TEST_F(Delivery, ACancelDuringThePasteFailsTheDelivery) {
  stop("r");
  on_paste = [this] { (void)pipeline->discard("r"); };
  auto outcome = deliver(request("r", "hello"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->delivery, da::DeliveryState::Failed);
  EXPECT_EQ(outcome->delivery_code, "delivery_cancelled");
  EXPECT_EQ(record(*outcome->history_id)->delivery_code, "delivery_cancelled");
}

TEST_F(Delivery, TheSameRecordingSentTwiceJoinsAndDeliveriesTakeTurnsInOrder) {
  stop("a");
  stop("b");
  polish_takes = 2s;
  auto first = loop.spawn(da::deliver(deliverer, pipeline, request("a", "first", kPrompts)));
  auto joined = loop.spawn(da::deliver(deliverer, pipeline, request("a", "first", kPrompts)));
  auto second = loop.spawn(da::deliver(deliverer, pipeline, request("b", "second")));
  auto a = finish(first);
  auto j = finish(joined);
  auto b = finish(second);
  ASSERT_TRUE(a && j && b);
  EXPECT_EQ(*a, *j);
  EXPECT_EQ(polish_runs, 1);
  // b had no polish to wait for, so it took the paste lock first.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["recording_id"], "b");
  EXPECT_EQ(progress[1]["recording_id"], "a");
  EXPECT_EQ(pasted, (std::vector<std::string>{"second", "Polished text."}));
}

TEST_F(Delivery, AnAbandonedDeliveryEndsItsJoinersWithUnfinished) {
  auto begun = pipeline->begin("z", {}, std::nullopt, false);
  ASSERT_TRUE(begun);
  auto joined = loop.spawn(da::deliver(deliverer, pipeline, request("z", "x")));
  loop.advance(1s);
  EXPECT_FALSE(joined.done());
  std::get<flights::Started>(*begun).guard.release();  // its call ended without an outcome
  loop.drain();
  ASSERT_TRUE(joined.done());
  EXPECT_EQ(joined.get().error(), "delivery_unfinished");
  EXPECT_TRUE(pasted.empty());
}

// ---- the attachment route ----

TEST_F(Delivery, TheAttachmentRoutePastesImagesFirstAndTheDeliveryTheText) {
  stop("r");
  ASSERT_TRUE(pipeline->stage_image("r", 0, kPng, std::nullopt, false, 1));
  flights::AttachmentRequest start{"r", true, {}, {}};
  ASSERT_TRUE(da::start_attachments(services, pipeline, start, loop.executor()));
  loop.advance(1s);  // the route pastes and pauses before the transcript arrives
  EXPECT_EQ(pasted, std::vector<std::string>{"<image>"});
  auto outcome = deliver(request("r", "Caption"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->delivery, da::DeliveryState::Pasted);
  EXPECT_EQ(outcome->images, 1u);
  EXPECT_EQ(outcome->images_pasted, 1u);
  EXPECT_EQ(pasted, (std::vector<std::string>{"<image>", "Caption"}));
  auto saved = record(*outcome->history_id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->raw, "Caption");  // the route's record, restarted with the text
  EXPECT_EQ(saved->image_count, 1u);
  EXPECT_EQ(history->list(services->history_context)->size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(data.path() / "dictation-images" / (*outcome->history_id + "-0.png")));
}

TEST_F(Delivery, TheAttachmentRouteWithoutConsentAtTheEndReportsTheInputChanged) {
  stop("r");
  ASSERT_TRUE(pipeline->stage_image("r", 0, kPng, std::nullopt, true, 1));  // a preview: no check before
  flights::AttachmentRequest start{"r", true, {}, {}};
  ASSERT_TRUE(da::start_attachments(services, pipeline, start, loop.executor()));
  on_paste = [this] { granted = false; };
  loop.advance(2s);
  auto job = pipeline->with([](auto& s) { return s.attachment_jobs.at("r"); });
  auto completion = job->completion.peek();
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->delivery, da::DeliveryState::Copied);
  EXPECT_EQ(completion->code, "input_changed");
  auto id = job->history_id.peek();
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(record(**id)->delivery_code, "input_changed");  // unclaimed: the route records it
}

TEST_F(Delivery, ARouteCancelledWhileItWaitsForThePasteLockPastesNothingAndKeepsItsImages) {
  stop("r");
  ASSERT_TRUE(pipeline->stage_image("r", 0, kPng, std::nullopt, false, 1));
  auto held = pipeline->paste_lock().try_lock();
  ASSERT_TRUE(held);
  flights::AttachmentRequest start{"r", true, {}, {}};
  ASSERT_TRUE(da::start_attachments(services, pipeline, start, loop.executor()));
  loop.advance(1s);
  auto job = pipeline->with([](auto& s) { return s.attachment_jobs.at("r"); });
  ASSERT_TRUE(pipeline->discard("r"));
  held->unlock();
  loop.advance(1s);
  auto completion = job->completion.peek();
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->delivery, da::DeliveryState::Failed);
  EXPECT_EQ(completion->images_pasted, 0u);
  EXPECT_TRUE(pasted.empty());
  auto id = job->history_id.peek();
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(record(**id)->image_count, 1u);
}

// ---- retry and the image commands ----

TEST_F(Delivery, RetryPolishesARecordAgainAndCopiesTheResult) {
  auto outcome = deliver(request("r", "raw words [1]"));
  ASSERT_TRUE(outcome && outcome->history_id);
  const std::string id = *outcome->history_id;
  EXPECT_EQ(run(da::retry(deliverer, pipeline, id, {}, {})).error(), "no_prompts");
  EXPECT_EQ(run(da::retry(deliverer, pipeline, "00000000-0000-4000-8000-999999999999", kPrompts, {})).error(),
            "unknown_record");
  {
    auto claim = pipeline->claim_retry(id);
    EXPECT_EQ(run(da::retry(deliverer, pipeline, id, kPrompts, {})).error(), "busy");
  }
  // A runner started early for a recording stays for that recording: a retry never takes it.
  auto early = std::make_shared<dp::EarlyRunner>();
  early->recording_id = "next";
  deliverer->polish_host->store_early_runner(early, deliverer->polish_host->generation());
  polished = std::string("Raw words [1].");
  auto retried = run(da::retry(deliverer, pipeline, id, kPrompts, {}));
  EXPECT_TRUE(deliverer->polish_host->holds_early_runner());
  deliverer->polish_host->take_early_runner(deliverer->polish_host->raise_generation());
  loop.advance(1s);
  ASSERT_TRUE(retried);
  EXPECT_EQ(da::retry_result_json(*retried).dump(),
            R"({"history_id":")" + id + R"(","ai":"ok","ai_code":null,"copied":true})");
  EXPECT_EQ(clipboard_text(), "Raw words [1].");
  EXPECT_EQ(record(id)->enhanced, "Raw words [1].");

  polished = std::string("Raw words.");
  desktop->fail_clipboard_writes("gone");
  auto changed = run(da::retry(deliverer, pipeline, id, kPrompts, {}));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->ai_code, "image_references_changed");
  EXPECT_FALSE(changed->copied);
  EXPECT_EQ(record(id)->ai_code, "image_references_changed");
  EXPECT_FALSE(record(id)->enhanced);
}

TEST_F(Delivery, HistoryImagesAreReadAndCopiedAndBadOnesRefused) {
  stop("r");
  ASSERT_TRUE(pipeline->stage_image("r", 0, kPng, std::nullopt, false, 1));
  auto outcome = deliver(request("r", "with a picture"));
  ASSERT_TRUE(outcome && outcome->history_id);
  const std::string id = *outcome->history_id;
  auto bytes = run(da::read_history_image(*services, id, 0));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kPng);
  EXPECT_EQ(run(da::read_history_image(*services, id, 1)).error(), "dictation history: no such image");
  EXPECT_EQ(run(da::read_history_image(*services, "00000000-0000-4000-8000-999999999999", 0)).error(),
            "dictation history: no such record");
  EXPECT_TRUE(run(da::copy_history_image(*services, id, 0)));
  EXPECT_EQ(desktop->clipboard().front().format, "image/png");

  const auto file = data.path() / "dictation-images" / (id + "-0.png");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a png";
  EXPECT_EQ(run(da::copy_history_image(*services, id, 0)).error(), "clipboard");
  EXPECT_EQ(run(da::read_history_image(*services, id, 0)).value().size(), 9u);
  std::filesystem::remove(file);
  EXPECT_EQ(run(da::read_history_image(*services, id, 0)).error(), "dictation images: read failed (entity not found)");
}

boost::asio::awaitable<void> on_pool(base::async::Runtime* runtime, std::function<void()> job) {
  auto work = runtime->run_blocking(std::move(job));
  co_await std::move(work);
}

boost::asio::awaitable<std::expected<std::string, std::string>> quick_polish(dp::PolishRequest request) {
  auto sleep = base::async::real_clock().sleep_for(5ms);
  co_await std::move(sleep);
  co_return "Polished: " + request.transcript;
}

// Many deliveries at once on the multi-threaded runtime: every recording is pasted once, every
// call of a recording answers the same outcome, and the insertions never overlap.
TEST(DeliveryConcurrency, JoinsAndTurnsHoldOnTheMultiThreadedRuntime) {
  base::async::Runtime runtime(base::async::Runtime::Options{4, 4, 1});
  Desk desk;
  desk.services->clock = &base::async::real_clock();
  desk.services->blocking = [&runtime](std::function<void()> job) { return on_pool(&runtime, std::move(job)); };
  dp::PolishHostOptions options;
  options.executor = runtime.executor();
  options.resolve = [](std::string_view, const dp::RunnerEnvironment&) -> std::optional<dp::PolishRunner> {
    return dp::PolishRunner{dp::RunnerKind::Claude, "claude", std::nullopt, ""};
  };
  desk.deliverer->polish_host = std::make_shared<dp::PolishHost>(options);
  desk.deliverer->polish_host->set_runner_environment({});
  desk.deliverer->polish = &quick_polish;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  desk.on_paste = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    inside.fetch_sub(1);
  };
  constexpr int kRecordings = 5, kCalls = 4;
  for (int r = 0; r < kRecordings; ++r) desk.stop("r" + std::to_string(r));
  std::vector<std::future<std::expected<da::DeliveryOutcome, std::string>>> calls;
  for (int c = 0; c < kCalls; ++c)
    for (int r = 0; r < kRecordings; ++r) {
      auto request = desk.request("r" + std::to_string(r), "words " + std::to_string(r), r % 2 ? kPrompts : std::vector<da::AiPrompt>{});
      calls.push_back(boost::asio::co_spawn(runtime.executor(), da::deliver(desk.deliverer, desk.pipeline, std::move(request)),
                                            boost::asio::use_future));
    }
  std::vector<da::DeliveryOutcome> outcomes;
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "a delivery did not end within 30 s";
    auto outcome = call.get();
    ASSERT_TRUE(outcome) << outcome.error();
    outcomes.push_back(*outcome);
  }
  for (std::size_t i = kRecordings; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], outcomes[i % kRecordings]);
  EXPECT_EQ(desk.pasted.size(), std::size_t{kRecordings});
  EXPECT_EQ(desk.progress.size(), std::size_t{kRecordings});
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(outcomes[1].ai, da::AiState::Ok);
  runtime.shutdown();
}

TEST(PngCheck, OnlyWholeFilesPass) {
  EXPECT_TRUE(da::png_well_formed(kPng));
  auto cut = kPng;
  cut.resize(cut.size() - 12);  // no end chunk
  EXPECT_FALSE(da::png_well_formed(cut));
  auto corrupt = kPng;
  corrupt[45] ^= 0xFF;  // image data whose CRC no longer matches
  EXPECT_FALSE(da::png_well_formed(corrupt));
  EXPECT_FALSE(da::png_well_formed({}));

  // Every chunk's CRC is right, but its image data does not inflate: not put on the clipboard.
  const std::vector<std::uint8_t> undecodable = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
      0x00, 0x00, 0x06, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0x1d, 0xca, 0x7c, 0x9e,
      0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  EXPECT_TRUE(da::png_well_formed(undecodable));
  platform::desktop::Simulated desktop;
  EXPECT_FALSE(da::copy_png_to_clipboard(desktop, undecodable));
  EXPECT_EQ(desktop.clipboard_writes(), 0);
  EXPECT_TRUE(da::copy_png_to_clipboard(desktop, kPng));
  EXPECT_EQ(desktop.clipboard().front().format, "image/png");
}

}  // namespace dictation_anywhere_deliver_test
