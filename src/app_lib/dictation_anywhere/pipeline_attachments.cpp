#include "app_lib/dictation_anywhere/pipeline_attachments.hpp"

#include <array>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "platform/media/png.hpp"

namespace app_lib::dictation_anywhere {

namespace seq = companion_core::desktop_dictation_sequence;
namespace dpaste = companion_core::desktop_dictation_paste;
namespace flights = pipeline::flights;
using companion_core::one_shot_cli::process::cancelled;

std::optional<std::string> outcome_word(DictationPasteOutcome outcome) {
  switch (outcome) {
    case DictationPasteOutcome::Pasted: return std::nullopt;
    case DictationPasteOutcome::CopiedNotEditable: return "not_editable";
    case DictationPasteOutcome::CopiedSecure: return "secure";
    case DictationPasteOutcome::CopiedNoPermission: return "no_permission";
    case DictationPasteOutcome::CopiedAppChanged: return "app_changed";
    case DictationPasteOutcome::CopiedPasteFailed: return "paste_failed";
  }
  return "paste_failed";
}

namespace {

boost::asio::awaitable<void> on_runtime_pool(std::function<void()> job) {
  auto work = base::async::run_blocking(std::move(job));
  co_await std::move(work);
}

}  // namespace

Blocking runtime_blocking() { return &on_runtime_pool; }

boost::asio::awaitable<std::uint64_t> save_record_images(const Blocking& blocking, const std::filesystem::path& folder,
                                                         const std::string& record_id,
                                                         const std::vector<images::Png>& pngs) {
  auto written_job = on_blocking<std::expected<std::uint64_t, std::string>>(
      blocking, [&] { return images::write_images(folder, record_id, pngs); });
  auto written = co_await std::move(written_job);
  if (!written) {
    base::log::warn(history::kLogTarget, "dictation images: save did not finish");
    co_return 0;
  }
  if (!*written) {
    base::log::warn(history::kLogTarget, "{}", written->error());
    co_return 0;
  }
  co_return **written;
}

std::string new_record_id() {
  auto id = base::text::random_uuid();
  // The system's generator does not fail in practice; an all-zero id would still be a valid name.
  return id ? id->canonical() : base::text::Uuid{}.canonical();
}

namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Races `step` against the cancel, the cancel checked first; none when the cancel won.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_cancelled(const flights::Cancel& cancel, boost::asio::awaitable<T> step) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  std::optional<T> out;
  auto stored = base::async::detail::store_into(std::move(step), out);
  auto cancel_wait = cancelled(cancel);
  const bool first = co_await base::async::detail::race(std::move(stored), std::move(cancel_wait));
  if (!first || cancel.is_cancelled()) co_return std::nullopt;
  co_return out;
}

// Waits on the worker's answer off the runtime's threads; none when the job was dropped.
template <class T>
boost::asio::awaitable<std::optional<T>> worker_answer(const Blocking& blocking, std::future<T> answer) {
  auto shared = std::make_shared<std::future<T>>(std::move(answer));
  auto wait = on_blocking<T>(blocking, [shared] { return shared->get(); });
  auto got = co_await std::move(wait);
  co_return got;
}

}  // namespace

bool png_well_formed(const std::vector<std::uint8_t>& png) {
  static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (png.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) return false;
  std::size_t at = 8;
  bool first = true;
  while (png.size() - at >= 12) {
    const std::uint32_t length = be32(&png[at]);
    if (length > png.size() - at - 12) return false;
    const std::uint8_t* type = &png[at + 4];
    if (crc32(type, length + 4) != be32(type + 4 + length)) return false;
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (first && (name != "IHDR" || length != 13 || be32(type + 4) == 0 || be32(type + 8) == 0)) return false;
    first = false;
    at += 12 + length;
    if (name == "IEND") return true;
  }
  return false;
}

bool copy_png_to_clipboard(platform::desktop::Desktop& desktop, const std::vector<std::uint8_t>& png) {
  // The picture must decode whole; the clipboard then offers the file itself, the form X11
  // programs take pictures in.
  if (!png_well_formed(png) || !platform::media::decode_png_rgba(png, flights::kMaxStagedSide)) return false;
  std::vector<platform::desktop::ClipboardItem> items;
  items.push_back({"image/png", std::string(png.begin(), png.end())});
  return desktop.set_clipboard(std::move(items)).has_value();
}

bool write_clipboard_text(const DeliveryServices& services, const std::string& text) {
  return services.desktop && services.desktop->set_clipboard_text(text).has_value();
}

namespace pipeline_attachments {

boost::asio::awaitable<bool> copy_image_or_cancel(const DeliveryContext& context, images::Png png) {
  auto desktop = context.services.desktop;
  if (!desktop || !png) co_return false;
  auto copy = on_blocking<bool>(context.services.blocking,
                                [desktop, png] { return copy_png_to_clipboard(*desktop, *png); });
  auto done = co_await unless_cancelled(context.cancel, std::move(copy));
  co_return done && *done && **done;
}

boost::asio::awaitable<void> pause_or_cancel(const DeliveryContext& context) {
  if (context.cancel.is_cancelled()) co_return;
  auto sleep = context.services.clock->sleep_for(kPastePause);
  auto cancel_wait = cancelled(context.cancel);
  co_await base::async::detail::race(std::move(sleep), std::move(cancel_wait));
}

boost::asio::awaitable<bool> input_unchanged(const DeliveryContext& context, const std::string& recording_id) {
  if (context.cancel.is_cancelled()) co_return false;
  const auto& services = context.services;
  if (!services.consent_granted || !services.consent_granted() || !services.worker) co_return false;
  auto reply = std::make_shared<std::promise<bool>>();
  auto answer = reply->get_future();
  if (!services.worker->send(seq::TrackedFieldCheck{recording_id, true, reply})) co_return false;
  reply.reset();
  auto got = co_await worker_answer(services.blocking, std::move(answer));
  co_return got && *got;
}

boost::asio::awaitable<DictationPasteOutcome> paste_or_cancel(const DeliveryContext& context,
                                                              std::optional<std::string> recording_id,
                                                              std::optional<StopTarget> expected) {
  const auto& services = context.services;
  if (!services.desktop || !services.worker) co_return DictationPasteOutcome::CopiedNotEditable;
  std::optional<dpaste::ExpectedWindow> window;
  if (expected) window = dpaste::ExpectedWindow{expected->process_id, expected->window};
  auto desktop = services.desktop;
  auto consent = services.consent_granted;
  auto* worker = services.worker;
  auto paste = on_blocking<DictationPasteOutcome>(services.blocking, [desktop, consent, worker, recording_id, window] {
    return dpaste::paste_dictation({*desktop, consent, *worker}, recording_id, window);
  });
  auto outcome = co_await unless_cancelled(context.cancel, std::move(paste));
  if (!outcome || !*outcome) co_return DictationPasteOutcome::CopiedAppChanged;
  co_return **outcome;
}

boost::asio::awaitable<bool> confirm_input(const DeliveryServices& services, const std::string& recording_id) {
  if (!services.worker) co_return false;
  auto reply = std::make_shared<std::promise<bool>>();
  auto answer = reply->get_future();
  if (!services.worker->send(seq::InputConfirm{recording_id, reply})) co_return false;
  reply.reset();
  auto got = co_await worker_answer(services.blocking, std::move(answer));
  co_return got && *got;
}

boost::asio::awaitable<void> finish_sequence(const DeliveryServices& services, const std::string& recording_id,
                                             std::string text, std::string alternative, std::uint32_t count) {
  if (!services.worker) co_return;
  auto reply = std::make_shared<std::promise<std::uint32_t>>();
  auto answer = reply->get_future();
  if (!services.worker->send(seq::SequenceFinish{recording_id, std::move(text), std::move(alternative), count, reply})) {
    co_return;
  }
  reply.reset();
  co_await worker_answer(services.blocking, std::move(answer));
}

namespace {

// The clipboard write of a route: skipped (and false) when cancelled.
bool put_text(const DeliveryContext& context, const std::string& text) {
  return !context.cancel.is_cancelled() && write_clipboard_text(context.services, text);
}

PasteStepResult copied_with(PasteStepResult result, DictationPasteOutcome outcome) {
  result.delivery = DeliveryState::Copied;
  result.delivery_code = outcome_word(outcome);
  return result;
}

}  // namespace

boost::asio::awaitable<PasteStepResult> paste_step(const DeliveryContext& context, PasteStepInput input) {
  PasteStepResult result;
  result.delivered_chars = base::text::char_count(input.clip_text);
  result.images = input.images.pngs.size();
  const bool tracked = input.images.has_non_preview();
  const bool has_text = !input.clip_text.empty();
  const bool has_attachments = !input.images.pngs.empty() || !input.recording_files.empty();
  const std::optional<std::string> tracking = tracked ? std::optional(input.recording_id) : std::nullopt;
  auto failed_clipboard = [&] {
    result.delivery = DeliveryState::Failed;
    result.delivery_code = "clipboard";
    return result;
  };

  if (has_text && !put_text(context, input.clip_text)) co_return failed_clipboard();

  std::optional<std::string> code = input.preset_code;
  if (!code && tracked && !co_await input_unchanged(context, input.recording_id)) code = "input_changed";
  if (code) {
    if (has_text) {
      result.delivery = DeliveryState::Copied;
      result.delivery_code = code;
      co_return result;
    }
    if (!input.images.pngs.empty() && co_await copy_image_or_cancel(context, input.images.pngs.front())) {
      result.delivery = DeliveryState::Copied;
      result.delivery_code = code;
      co_return result;
    }
    co_return failed_clipboard();
  }

  // A paste that did not land leaves the text on the clipboard again for the user.
  auto end_with = [&](DictationPasteOutcome outcome) -> PasteStepResult {
    if (has_text && has_attachments && !put_text(context, input.clip_text)) return failed_clipboard();
    return copied_with(result, outcome);
  };

  if (!input.recording_files.empty() && !context.cancel.is_cancelled()) {
    std::optional<StopTarget> file_target;
    if (input.stop_target && context.services.desktop) {
      auto front = desktop_text_windows::foreground_window_process(*context.services.desktop);
      if (front && front->first != 0 && front->first == input.stop_target->process_id &&
          static_cast<std::uint32_t>(front->second) == input.stop_target->window) {
        file_target = input.stop_target;
      }
    }
    auto files = input.recording_files;
    auto copy_files = context.services.copy_files;
    auto placed_job1 = on_blocking<bool>(context.services.blocking,
                                             [copy_files, files] { return copy_files && copy_files(files); });
    auto placed = co_await std::move(placed_job1);
    if (placed && *placed) {
      const auto outcome = co_await paste_or_cancel(context, tracking, file_target);
      if (outcome != DictationPasteOutcome::Pasted) co_return end_with(outcome);
      result.recording_files_offered = input.recording_files.size();
    }
  }
  if (result.recording_files_offered > 0 && (has_text || !input.images.pngs.empty())) co_await pause_or_cancel(context);

  for (std::size_t i = 0; i < input.images.pngs.size(); ++i) {
    if (!co_await copy_image_or_cancel(context, input.images.pngs[i])) break;
    const auto outcome = co_await paste_or_cancel(context, tracking, input.stop_target);
    if (outcome != DictationPasteOutcome::Pasted) co_return end_with(outcome);
    ++result.images_pasted;
    const bool last = i + 1 == input.images.pngs.size();
    if (!(last && !has_text)) co_await pause_or_cancel(context);
  }

  if (!has_text) {
    if (result.images_pasted > 0 || result.recording_files_offered > 0) {
      result.delivery = DeliveryState::Pasted;
      co_return result;
    }
    co_return failed_clipboard();
  }
  if (has_attachments && !put_text(context, input.clip_text)) co_return failed_clipboard();
  const auto outcome = co_await paste_or_cancel(context, tracking, input.stop_target);
  if (outcome == DictationPasteOutcome::Pasted) {
    result.delivery = DeliveryState::Pasted;
    co_return result;
  }
  co_return copied_with(result, outcome);
}

boost::asio::awaitable<void> deliver_with_attachments(std::shared_ptr<DeliveryServices> services,
                                                      std::shared_ptr<flights::AttachmentJob> job,
                                                      std::shared_ptr<flights::Pipeline> pipeline) {
  const std::string id = services->new_id ? services->new_id() : new_record_id();
  std::optional<std::filesystem::path> folder;
  if (services->history) {
    auto blocking_load_job2 = on_blocking<std::optional<std::filesystem::path>>(services->blocking, [&] {
      std::optional<std::filesystem::path> f;
      if (services->history->list(services->history_context)) f = services->history->data_folder();
      return f;
    });
    auto blocking_load = co_await std::move(blocking_load_job2);
    if (blocking_load) folder = *blocking_load;
  }
  std::optional<std::string> history_id;
  if (folder) {
    std::uint64_t count = 0;
    if (!job->images.pngs.empty()) {
      auto saved = save_record_images(services->blocking, *folder, id, job->images.pngs);
      count = co_await std::move(saved);
    }
    Record record;
    record.id = id;
    record.created_at_ms = history::now_ms();
    record.image_count = count;
    record.screen_recordings = job->screen_recordings;
    record.screen_recording_folder = job->screen_recording_folder;
    auto added_job4 = on_blocking<std::expected<std::vector<std::string>, std::string>>(
        services->blocking, [&] { return services->history->add(services->history_context, record); });
    auto added = co_await std::move(added_job4);
    if (added && *added) {
      history_id = id;
      auto dropped = **added;
      auto step_job5 = services->blocking([&] { history::remove_dropped_images(*folder, dropped); });
      co_await std::move(step_job5);
    } else if (count > 0) {
      auto step_job6 = services->blocking([&] { history::remove_dropped_images(*folder, {id}); });
      co_await std::move(step_job6);
    }
  }
  job->history_id.publish(history_id);

  auto lock = co_await pipeline->paste_lock().lock();
  DeliveryContext context{*services, job->cancel};
  PasteStepInput input;
  input.images = job->images;
  input.recording_id = job->recording_id;
  input.stop_target = job->stop_target;
  for (const auto& clip : job->screen_recordings) input.recording_files.push_back(clip.original_path);
  const auto step = co_await paste_step(context, std::move(input));
  flights::AttachmentCompletion completion{step.delivery, step.delivery_code, step.images, step.images_pasted,
                                           step.recording_files_offered};
  if (completion.images_pasted > 0 || completion.recording_files_offered > 0) co_await pause_or_cancel(context);
  if (completion.delivery == DeliveryState::Pasted && !job->cancel.is_cancelled()) {
    const bool kept = services->consent_granted && services->consent_granted() &&
                      co_await confirm_input(*services, job->recording_id);
    if (!kept) {
      completion.delivery = DeliveryState::Copied;
      completion.code = "input_changed";
    }
  }
  if (history_id && !job->claimed) {
    const auto state = completion.delivery;
    const auto code = completion.code;
    auto updated_job7 = on_blocking<std::expected<void, std::string>>(services->blocking, [&] {
      return services->history->set_delivery(services->history_context, *history_id, state, code);
    });
    auto updated = co_await std::move(updated_job7);
    if (updated) history::warn_history_not_updated(*updated);
  }
  job->completion.publish(completion);
  lock.unlock();
  job->completion.close();
}

}  // namespace pipeline_attachments

namespace {

boost::asio::awaitable<void> run_route(std::shared_ptr<DeliveryServices> services,
                                       std::shared_ptr<flights::AttachmentJob> job,
                                       std::shared_ptr<flights::Pipeline> pipeline) {
  try {
    auto route = pipeline_attachments::deliver_with_attachments(services, job, pipeline);
    co_await std::move(route);
  } catch (...) {
    // the route's cells close without values: the delivery treats the route as unfinished
  }
  job->history_id.close();
  job->completion.close();
}

}  // namespace

std::expected<void, std::string> start_attachments(std::shared_ptr<DeliveryServices> services,
                                                   std::shared_ptr<flights::Pipeline> pipeline,
                                                   const flights::AttachmentRequest& request,
                                                   const boost::asio::any_io_executor& executor) {
  auto job = pipeline->begin_attachments(request);
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return {};
  auto task = run_route(std::move(services), *job, std::move(pipeline));
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  return {};
}

}  // namespace app_lib::dictation_anywhere
