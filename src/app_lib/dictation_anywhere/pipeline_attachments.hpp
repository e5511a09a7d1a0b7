#pragma once
// Inserting a dictation into the application that had the focus when its recording stopped: the
// four steps that race the delivery's cancel (put a picture on the clipboard, pause, ask whether
// the input is unchanged, press the paste keystroke), the paste step that puts the text, the
// recording files and the images in, and the attachment route that pastes a recording's images
// before its transcript is ready. The clipboard is written, never read or restored: afterwards
// it holds the last text or image a route put there.
//
// Threads: everything runs in the route's task on the asynchronous runtime; image checks, the
// desktop paste (which blocks for its probe and its 80 ms wait) and the sequence worker's
// answers are waited for on the blocking runner, so no runtime thread blocks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_dictation_paste.hpp"
#include "app_lib/companion_core/desktop_dictation_sequence.hpp"
#include "app_lib/dictation_anywhere/history.hpp"
#include "app_lib/dictation_anywhere/images.hpp"
#include "app_lib/dictation_anywhere/pipeline.hpp"
#include "base/async/clock.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::dictation_anywhere {

using companion_core::desktop_dictation_paste::DictationPasteOutcome;
// "not_editable", "secure", "no_permission", "app_changed", "paste_failed"; none for Pasted.
std::optional<std::string> outcome_word(DictationPasteOutcome outcome);

inline constexpr std::string_view kExecutionTarget = "app_lib::dictation_anywhere::pipeline::execution";
inline constexpr std::string_view kPipelineTarget = "app_lib::dictation_anywhere::pipeline";
inline constexpr std::chrono::milliseconds kPastePause{400};

// Runs a job off the runtime's threads and resumes when it ends (tests run it in place).
using Blocking = std::function<boost::asio::awaitable<void>(std::function<void()>)>;
Blocking runtime_blocking();

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> run_job(Blocking blocking, std::function<void()> job,
                                                 std::shared_ptr<std::optional<T>> slot) {
  auto ran = blocking(std::move(job));
  co_await std::move(ran);
  std::optional<T> out = std::move(*slot);
  co_return out;
}
}  // namespace detail

// `fn` on the blocking runner: its result, none when it failed. The result lives in shared
// storage, so a job that outlives a lost race writes nowhere freed. Not a coroutine itself, so
// callers may pass lambdas by value; they keep the returned awaitable in a variable and await it
// moved (GCC 12 mishandles temporaries with destructors inside an awaited expression).
template <class T, class F>
boost::asio::awaitable<std::optional<T>> on_blocking(const Blocking& blocking, F fn) {
  auto slot = std::make_shared<std::optional<T>>();
  std::function<void()> job = [slot, fn = std::move(fn)]() mutable {
    try {
      slot->emplace(fn());
    } catch (...) {
      // a failed job reads as no result
    }
  };
  return detail::run_job<T>(blocking, std::move(job), std::move(slot));
}

// Writes a dictation record's images into the history data folder on the blocking runner: how
// many were written; 0, logged, when the save failed or did not finish. The arguments must
// outlive the await.
boost::asio::awaitable<std::uint64_t> save_record_images(const Blocking& blocking, const std::filesystem::path& folder,
                                                         const std::string& record_id,
                                                         const std::vector<images::Png>& pngs);

// What the routes reach outside themselves; the commands build it from the application.
struct DeliveryServices {
  std::shared_ptr<platform::desktop::Desktop> desktop;
  std::function<bool()> consent_granted;
  companion_core::desktop_dictation_sequence::SequenceWorker* worker = nullptr;
  base::async::Clock* clock = nullptr;
  Blocking blocking;
  // Puts files on the clipboard as a file list; false when it was not placed.
  std::function<bool(const std::vector<std::string>&)> copy_files;
  std::shared_ptr<history::History> history;
  history::Context history_context;
  // A new record id (a random version-4 UUID).
  std::function<std::string()> new_id;
};
std::string new_record_id();

struct DeliveryContext {
  const DeliveryServices& services;
  pipeline::flights::Cancel cancel;
};

// Checks that the bytes are a whole PNG file (signature, header, every chunk's CRC, the end
// chunk) that decodes, at most 4096 pixels a side, and puts them on the clipboard as a picture;
// false otherwise or when refused.
bool copy_png_to_clipboard(platform::desktop::Desktop& desktop, const std::vector<std::uint8_t>& png);
bool png_well_formed(const std::vector<std::uint8_t>& png);
bool write_clipboard_text(const DeliveryServices& services, const std::string& text);

namespace pipeline_attachments {

boost::asio::awaitable<bool> copy_image_or_cancel(const DeliveryContext& context, images::Png png);
boost::asio::awaitable<void> pause_or_cancel(const DeliveryContext& context);
boost::asio::awaitable<bool> input_unchanged(const DeliveryContext& context, const std::string& recording_id);
// After the checks of the desktop paste; CopiedAppChanged when cancelled first.
boost::asio::awaitable<DictationPasteOutcome> paste_or_cancel(const DeliveryContext& context,
                                                              std::optional<std::string> recording_id,
                                                              std::optional<StopTarget> expected);
// Whether the input registered at the stop still holds the focus (the route's final check).
boost::asio::awaitable<bool> confirm_input(const DeliveryServices& services, const std::string& recording_id);
// Tells the sequence worker the recording's delivery ended; waits for its answer.
boost::asio::awaitable<void> finish_sequence(const DeliveryServices& services, const std::string& recording_id,
                                             std::string text, std::string alternative, std::uint32_t count);

struct PasteStepInput {
  std::optional<std::string> preset_code;
  std::string clip_text;
  pipeline::flights::TakenImages images;
  std::vector<std::string> recording_files;
  std::string recording_id;
  std::optional<StopTarget> stop_target;
};
struct PasteStepResult {
  std::optional<std::string> delivery_code;
  std::uint64_t images = 0;
  std::uint64_t images_pasted = 0;
  std::uint64_t recording_files_offered = 0;
  std::uint64_t delivered_chars = 0;
  DeliveryState delivery = DeliveryState::Failed;
  bool operator==(const PasteStepResult&) const = default;
};
// The paste step: the text on the clipboard, the recording files, the images one by one, then
// the text pasted. Never fails: a clipboard that cannot be written is Failed "clipboard".
boost::asio::awaitable<PasteStepResult> paste_step(const DeliveryContext& context, PasteStepInput input);

// The attachment route of a registered job; publishes its history id and completion.
boost::asio::awaitable<void> deliver_with_attachments(std::shared_ptr<DeliveryServices> services,
                                                      std::shared_ptr<pipeline::flights::AttachmentJob> job,
                                                      std::shared_ptr<pipeline::flights::Pipeline> pipeline);

}  // namespace pipeline_attachments

// `dictation_anywhere_start_attachments`: admits the route and starts it on `executor`.
std::expected<void, std::string> start_attachments(std::shared_ptr<DeliveryServices> services,
                                                   std::shared_ptr<pipeline::flights::Pipeline> pipeline,
                                                   const pipeline::flights::AttachmentRequest& request,
                                                   const boost::asio::any_io_executor& executor);

}  // namespace app_lib::dictation_anywhere
