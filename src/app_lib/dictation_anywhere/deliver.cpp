#include "app_lib/dictation_anywhere/deliver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_lib/dictation_anywhere/recordings.hpp"
#include "base/async/race.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::dictation_anywhere {

namespace flights = pipeline::flights;
namespace dp = companion_core::dictation_polish;
using companion_core::one_shot_cli::process::cancelled;

namespace {

std::string_view delivery_variant(DeliveryState state) {
  switch (state) {
    case DeliveryState::Pending: return "Pending";
    case DeliveryState::Pasted: return "Pasted";
    case DeliveryState::Copied: return "Copied";
    case DeliveryState::Failed: return "Failed";
  }
  return "Failed";
}

std::string_view ai_variant(AiState state) {
  switch (state) {
    case AiState::Off: return "Off";
    case AiState::Pending: return "Pending";
    case AiState::Ok: return "Ok";
    case AiState::NotImproved: return "NotImproved";
    case AiState::Interrupted: return "Interrupted";
  }
  return "Off";
}

std::string_view or_dash(const std::optional<std::string>& text) { return text ? std::string_view(*text) : "-"; }

std::uint64_t elapsed_ms(base::async::Clock& clock, base::async::Clock::TimePoint start) {
  const auto d = clock.now() - start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

boost::asio::awaitable<void> warn_on_failure(boost::asio::awaitable<std::optional<std::expected<void, std::string>>> update) {
  auto result = co_await std::move(update);
  history::warn_history_not_updated(result ? *result : std::unexpected(std::string("dictation history: update did not finish")));
}

// A history update off the runtime's threads; a failure is logged and otherwise ignored.
template <class F>
boost::asio::awaitable<void> update_history(const DeliveryServices& services, F change) {
  auto update = on_blocking<std::expected<void, std::string>>(services.blocking, std::move(change));
  return warn_on_failure(std::move(update));
}

struct PolishOutcome {
  AiState ai = AiState::Off;
  std::optional<std::string> code;
  std::string text;  // the delivered text
};

// The polish of a transcript that has instructions: the improved text, or the code.
boost::asio::awaitable<std::expected<std::string, std::string>> polish_text(
    const DelivererServices& services, const std::string& text, const std::vector<std::string>& instructions,
    const std::vector<std::string>& connected, std::shared_ptr<dp::EarlyRunner> early, const flights::Cancel& skip) {
  if (base::text::char_count(text) > dp::kMaxTranscriptChars) co_return std::unexpected(std::string("transcript_too_long"));
  auto words = services.vocabulary ? services.vocabulary() : dp::PromptWords{};
  auto request = dp::prepare_polish(services.polish_host, text, instructions, std::move(words), connected);
  if (!request) {
    if (early) services.polish_host->discard_early_runner(std::move(early));
    co_return std::unexpected(std::move(request.error()));
  }
  request->early = std::move(early);
  auto improved = co_await polish_within_deadline(services, std::move(*request), skip);
  if (improved) {
    if (auto changed = check_image_references(text, *improved)) co_return std::unexpected(std::move(*changed));
  }
  co_return improved;
}

using PolishResult = std::expected<std::string, std::string>;

boost::asio::awaitable<void> run_polish_job(PolishJob job, dp::PolishRequest request,
                                            std::shared_ptr<flights::Cell<PolishResult>> cell) {
  try {
    auto polish = job(std::move(request));
    auto result = co_await std::move(polish);
    cell->publish(std::move(result));
  } catch (...) {
    cell->publish(std::unexpected(std::string("polish_failed")));
  }
}

boost::asio::awaitable<void> wait_job(std::shared_ptr<flights::Cell<PolishResult>> cell,
                                      std::optional<std::optional<PolishResult>>& out) {
  auto waiting = cell->wait();
  out.emplace(co_await std::move(waiting));
}

boost::asio::awaitable<void> job_or_skip(std::shared_ptr<flights::Cell<PolishResult>> cell,
                                         std::optional<std::optional<PolishResult>>& out, flights::Cancel skip) {
  auto waiting = wait_job(cell, out);
  auto skipped = cancelled(skip);
  co_await base::async::detail::race(std::move(waiting), std::move(skipped));
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> polish_within_deadline(
    const DelivererServices& services, dp::PolishRequest request, const flights::Cancel& skip) {
  using Result = std::expected<std::string, std::string>;
  auto cell = std::make_shared<flights::Cell<Result>>();
  request.cancel = skip;
  const auto deadline = request.deadline;
  PolishJob job = services.polish ? services.polish : PolishJob(&dp::polish_job);
  auto executor = co_await boost::asio::this_coro::executor;
  auto task = run_polish_job(std::move(job), std::move(request), cell);
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);

  auto& clock = services.polish_host ? services.polish_host->clock() : base::async::real_clock();
  std::optional<std::optional<Result>> finished;
  auto first = job_or_skip(cell, finished, skip);
  auto sleep = clock.sleep_until(deadline);
  const bool before_deadline = co_await base::async::detail::race(std::move(first), std::move(sleep));
  if (finished) {
    if (!*finished) co_return std::unexpected(std::string("polish_failed"));
    co_return std::move(**finished);
  }
  if (before_deadline || skip.is_cancelled()) co_return std::unexpected(std::string("cancelled"));
  co_return std::unexpected(std::string("timeout"));
}

boost::asio::awaitable<std::expected<DeliveryOutcome, std::string>> deliver(
    std::shared_ptr<DelivererServices> services, std::shared_ptr<flights::Pipeline> pipeline, DeliverRequest request) {
  const auto& paste = *services->paste;
  // Admission.
  if (auto ok = check_recording_id(request.recording_id); !ok) co_return std::unexpected(ok.error());
  if (request.late) {
    pipeline->cancel_attachment_job(request.recording_id);
    request.screen_recordings.clear();
    request.screen_recording_folder.reset();
  }
  auto start = pipeline->begin(request.recording_id, request.screen_recordings, request.screen_recording_folder,
                               request.late);
  if (!start) co_return std::unexpected(std::move(start.error()));
  if (auto* done = std::get_if<flights::Finished>(&*start)) co_return done->outcome;
  if (auto* joined = std::get_if<flights::Joined>(&*start)) {
    auto outcome = co_await joined->outcome->wait();
    if (!outcome) co_return std::unexpected(std::string("delivery_unfinished"));
    co_return *outcome;
  }
  flights::FlightGuard guard = std::move(std::get<flights::Started>(*start).guard);
  auto job = guard.attachment_job;

  std::string text(base::text::trim_white_space(request.text));
  if (text.empty()) {
    const bool nothing = request.late || (guard.staged.pngs.empty() && (!job || job->images.pngs.empty()) &&
                                          request.screen_recordings.empty() && !request.screen_recording_folder);
    if (nothing) co_return std::unexpected(std::string("empty_transcript"));
    request.prompts.clear();
  }

  // Preparation.
  auto& clock = *paste.clock;
  const auto started = clock.now();
  const std::uint64_t raw_chars = base::text::char_count(text);
  std::vector<std::string> names, instructions;
  for (const auto& p : request.prompts) {
    names.push_back(p.name);
    instructions.push_back(p.instruction);
  }
  flights::TakenImages taken = request.late ? flights::TakenImages{} : job ? job->images : guard.staged;

  // The history record.
  std::optional<std::string> history_id;
  if (job) {
    if (auto published = co_await job->history_id.wait(); published && *published) {
      const std::string id = **published;
      auto restarted_job1 = on_blocking<std::expected<void, std::string>>(
          paste.blocking, [&] { return paste.history->restart(paste.history_context, id, text, names); });
      auto restarted = co_await std::move(restarted_job1);
      if (restarted && *restarted) history_id = id;
    }
  }
  if (!history_id && paste.history) {
    Record record;
    record.id = paste.new_id ? paste.new_id() : new_record_id();
    record.created_at_ms = history::now_ms();
    record.raw = text;
    record.prompt_names = names;
    record.screen_recordings = request.screen_recordings;
    record.screen_recording_folder = request.screen_recording_folder;
    record.ai = names.empty() ? AiState::Off : AiState::Pending;
    auto folder_job2 = on_blocking<std::optional<std::filesystem::path>>(paste.blocking, [&] {
      std::optional<std::filesystem::path> f;
      if (paste.history->list(paste.history_context)) f = paste.history->data_folder();
      return f;
    });
    auto folder = co_await std::move(folder_job2);
    std::uint64_t written_count = 0;
    if (!taken.pngs.empty() && folder && *folder) {
      auto saved = save_record_images(paste.blocking, **folder, record.id, taken.pngs);
      written_count = co_await std::move(saved);
    }
    record.image_count = written_count;
    const std::string id = record.id;
    auto added_job4 = on_blocking<std::expected<std::vector<std::string>, std::string>>(
        paste.blocking, [&] { return paste.history->add(paste.history_context, record); });
    auto added = co_await std::move(added_job4);
    if (added && *added) {
      history_id = id;
      auto dropped = **added;
      if (folder && *folder && !dropped.empty()) {
        auto step_job5 = paste.blocking([&] { history::remove_dropped_images(**folder, dropped); });
        co_await std::move(step_job5);
      }
    } else {
      if (written_count > 0 && folder && *folder) {
        auto step_job6 = paste.blocking([&] { history::remove_dropped_images(**folder, {id}); });
        co_await std::move(step_job6);
      }
      base::log::warn(kExecutionTarget, "[dictation-anywhere] history not saved: {}",
                      added ? added->error() : std::string("dictation history: save did not finish"));
    }
  }

  // The polish.
  PolishOutcome polish{AiState::Off, std::nullopt, text};
  if (!instructions.empty()) {
    std::expected<std::string, std::string> improved = std::unexpected(std::string("late"));
    if (!request.late) {
      auto early = services->polish_host ? services->polish_host->take_for_recording(request.recording_id) : nullptr;
      improved = co_await polish_text(*services, text, instructions, request.connected_runtimes, std::move(early),
                                      guard.skip);
    }
    if (improved) {
      polish = {AiState::Ok, std::nullopt, *improved};
    } else {
      std::string code = improved.error() == "cancelled" ? std::string("skipped") : improved.error();
      polish = {AiState::NotImproved, code, text};
    }
    if (history_id) {
      const std::string id = *history_id;
      const AiUpdate update = polish.ai == AiState::Ok ? AiUpdate(AiImproved{polish.text}) : AiUpdate(AiNotImproved{*polish.code});
      auto step_job7 = update_history(paste, [&] { return paste.history->set_ai(paste.history_context, id, update); });
      co_await std::move(step_job7);
    }
  }

  // Texts and codes for the insertion.
  const std::string clip_text =
      recordings::append_recordings(polish.text, request.screen_recordings, request.screen_recording_folder);
  const std::string folder_text = recordings::append_recordings(polish.text, {}, request.screen_recording_folder);
  std::optional<std::string> preset;
  if (request.late) preset = "late";
  else if (!request.auto_paste) preset = "auto_paste_off";
  std::vector<std::string> files;
  for (const auto& clip : request.screen_recordings) files.push_back(clip.original_path);
  std::optional<flights::AttachmentCompletion> completion;
  if (job) completion = co_await job->completion.wait();

  // The insertion, one delivery at a time.
  auto lock = co_await pipeline->paste_lock().lock();
  if (services->emit_progress) {
    nlohmann::ordered_json progress = nlohmann::ordered_json::object();
    progress["recording_id"] = request.recording_id;
    progress["phase"] = "inserting";
    services->emit_progress(progress);
  }
  DeliveryContext context{paste, guard.cancel};
  pipeline_attachments::PasteStepResult result;
  if (!job || !completion) {
    pipeline_attachments::PasteStepInput input;
    input.preset_code = job ? std::optional<std::string>("attachments_unfinished") : preset;
    input.clip_text = clip_text;
    input.images = taken;
    input.recording_files = files;
    input.recording_id = request.recording_id;
    input.stop_target = guard.stop_target;
    result = co_await pipeline_attachments::paste_step(context, std::move(input));
  } else {
    if (job->cancel.is_cancelled()) guard.cancel.signal_cancel();
    result.images = completion->images;
    result.images_pasted = completion->images_pasted;
    result.recording_files_offered = completion->recording_files_offered;
    result.delivered_chars = base::text::char_count(clip_text);
    const bool written = clip_text.empty() || (!guard.cancel.is_cancelled() && write_clipboard_text(paste, clip_text));
    if (!written) {
      result.delivery = DeliveryState::Failed;
      result.delivery_code = "clipboard";
    } else if (preset) {
      result.delivery = DeliveryState::Copied;
      result.delivery_code = preset;
    } else if (completion->delivery == DeliveryState::Copied) {
      result.delivery = DeliveryState::Copied;
      result.delivery_code = completion->code;
    } else if (!co_await pipeline_attachments::input_unchanged(context, request.recording_id)) {
      result.delivery = DeliveryState::Copied;
      result.delivery_code = "app_changed";
    } else {
      std::optional<std::string> tracking = request.recording_id;
      const auto outcome = co_await pipeline_attachments::paste_or_cancel(context, std::move(tracking), guard.stop_target);
      result.delivery = outcome == DictationPasteOutcome::Pasted ? DeliveryState::Pasted : DeliveryState::Copied;
      result.delivery_code = outcome_word(outcome);
    }
  }
  if (guard.cancel.is_cancelled()) {
    result.delivery = DeliveryState::Failed;
    result.delivery_code = std::string(flights::kDeliveryCancelled);
  }
  if (taken.has_non_preview()) {
    std::uint32_t count = 0;
    const bool all_pasted = result.delivery == DeliveryState::Pasted && result.images_pasted == taken.pngs.size();
    if (all_pasted && paste.consent_granted && paste.consent_granted()) {
      count = static_cast<std::uint32_t>(taken.pngs.size() - taken.preview_positions.size());
    }
    co_await pipeline_attachments::finish_sequence(paste, request.recording_id, folder_text, clip_text, count);
  }
  if (history_id) {
    const std::string id = *history_id;
    const auto state = result.delivery;
    const auto code = result.delivery_code;
    auto step_job8 = update_history(paste, [&] { return paste.history->set_delivery(paste.history_context, id, state, code); });
    co_await std::move(step_job8);
  }

  DeliveryOutcome outcome;
  outcome.recording_id = request.recording_id;
  outcome.history_id = history_id;
  outcome.delivery = result.delivery;
  outcome.delivery_code = result.delivery_code;
  outcome.ai = polish.ai;
  outcome.ai_code = polish.code;
  outcome.raw_chars = raw_chars;
  outcome.delivered_chars = result.delivered_chars;
  outcome.images = result.images;
  outcome.images_pasted = result.images_pasted;
  outcome.screen_recordings = request.screen_recordings.size();
  outcome.recording_files_offered = result.recording_files_offered;
  base::log::info(kExecutionTarget,
                  "[dictation-anywhere] deliver recording={} saved={} delivery={} code={} ai={} ai_code={} raw_chars={} "
                  "delivered_chars={} images={} images_pasted={} screen_recordings={} recording_files_offered={} ms={}",
                  outcome.recording_id, history_id.has_value(), delivery_variant(outcome.delivery),
                  or_dash(outcome.delivery_code), ai_variant(outcome.ai), or_dash(outcome.ai_code), outcome.raw_chars,
                  outcome.delivered_chars, outcome.images, outcome.images_pasted, outcome.screen_recordings,
                  outcome.recording_files_offered, elapsed_ms(clock, started));
  lock.unlock();
  pipeline->finish(std::move(guard), outcome);
  co_return outcome;
}

// ---- retry ----

nlohmann::ordered_json retry_result_json(const RetryResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["history_id"] = result.history_id;
  out["ai"] = ai_word(result.ai);
  out["ai_code"] = result.ai_code ? nlohmann::ordered_json(*result.ai_code) : nlohmann::ordered_json(nullptr);
  out["copied"] = result.copied;
  return out;
}

boost::asio::awaitable<std::expected<RetryResult, std::string>> retry(std::shared_ptr<DelivererServices> services,
                                                                       std::shared_ptr<flights::Pipeline> pipeline,
                                                                       std::string history_id,
                                                                       std::vector<AiPrompt> prompts,
                                                                       std::vector<std::string> connected_runtimes) {
  const auto& paste = *services->paste;
  if (prompts.empty()) co_return std::unexpected(std::string("no_prompts"));
  auto found_job9 = on_blocking<std::expected<std::optional<Record>, std::string>>(
      paste.blocking, [&] { return paste.history->get(paste.history_context, history_id); });
  auto found = co_await std::move(found_job9);
  if (!found) co_return std::unexpected(std::string("dictation history: read did not finish"));
  if (!*found) co_return std::unexpected(std::move(found->error()));
  if (!**found) co_return std::unexpected(std::string("unknown_record"));
  const Record record = ***found;
  if (record.raw.empty()) co_return std::unexpected(std::string("empty_transcript"));
  if (record.ai == AiState::Pending) co_return std::unexpected(std::string("busy"));
  auto claim = pipeline->claim_retry(history_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  auto& clock = *paste.clock;
  const auto started = clock.now();
  std::vector<std::string> names, instructions;
  for (const auto& p : prompts) {
    names.push_back(p.name);
    instructions.push_back(p.instruction);
  }
  auto pending_job10 = on_blocking<std::expected<void, std::string>>(paste.blocking, [&] {
    return paste.history->set_ai(paste.history_context, history_id, AiUpdate(AiPending{names}));
  });
  auto pending = co_await std::move(pending_job10);
  if (!pending) co_return std::unexpected(std::string("dictation history: update did not finish"));
  if (!*pending) co_return std::unexpected(std::move(pending->error()));

  // A signal of its own: the skip command does not reach a retry.
  const flights::Cancel never;
  std::shared_ptr<dp::EarlyRunner> no_early;
  auto improved = co_await polish_text(*services, record.raw, instructions, connected_runtimes, std::move(no_early), never);
  RetryResult result;
  result.history_id = history_id;
  if (improved) {
    result.ai = AiState::Ok;
    const std::string clip = recordings::append_recordings(*improved, record.screen_recordings, record.screen_recording_folder);
    result.copied = write_clipboard_text(paste, clip);
    const std::string text = *improved;
    auto step_job11 = update_history(paste, [&] {
      return paste.history->set_ai(paste.history_context, history_id, AiUpdate(AiImproved{text}));
    });
    co_await std::move(step_job11);
  } else {
    result.ai = AiState::NotImproved;
    result.ai_code = improved.error() == "cancelled" ? std::string("skipped") : improved.error();
    const std::string code = *result.ai_code;
    auto step_job12 = update_history(paste, [&] {
      return paste.history->set_ai(paste.history_context, history_id, AiUpdate(AiNotImproved{code}));
    });
    co_await std::move(step_job12);
  }
  base::log::info(kPipelineTarget, "[dictation-anywhere] retry history={} ai={} ai_code={} copied={} raw_chars={} ms={}",
                  history_id, ai_variant(result.ai), or_dash(result.ai_code), result.copied,
                  base::text::char_count(record.raw), elapsed_ms(clock, started));
  co_return result;
}

// ---- history images ----

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_history_image(
    const DeliveryServices& services, std::string history_id, std::uint64_t index) {
  using Bytes = std::expected<std::vector<std::uint8_t>, std::string>;
  auto found_job13 = on_blocking<std::expected<std::optional<Record>, std::string>>(
      services.blocking, [&] { return services.history->get(services.history_context, history_id); });
  auto found = co_await std::move(found_job13);
  if (!found) co_return std::unexpected(std::string("dictation images: read did not finish"));
  if (!*found) co_return std::unexpected(std::move(found->error()));
  if (!**found) co_return std::unexpected(std::string(history::kNoSuchRecord));
  if (index >= (**found)->image_count) co_return std::unexpected(std::string("dictation history: no such image"));
  auto folder = services.history->data_folder();
  if (!folder) co_return std::unexpected(std::string(history::kNoSuchRecord));
  auto bytes_job14 = on_blocking<Bytes>(services.blocking, [&] {
    return images::read_image(*folder, history_id, static_cast<std::size_t>(index));
  });
  auto bytes = co_await std::move(bytes_job14);
  if (!bytes) co_return std::unexpected(std::string("dictation images: read did not finish"));
  co_return std::move(*bytes);
}

boost::asio::awaitable<std::expected<void, std::string>> copy_history_image(const DeliveryServices& services,
                                                                           std::string history_id, std::uint64_t index) {
  auto bytes = co_await read_history_image(services, history_id, index);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto desktop = services.desktop;
  auto png = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
  auto copied_job15 = on_blocking<bool>(services.blocking,
                                              [desktop, png] { return desktop && copy_png_to_clipboard(*desktop, *png); });
  auto copied = co_await std::move(copied_job15);
  const bool ok = copied && *copied;
  base::log::info(kPipelineTarget, "[dictation-anywhere] copy_image history={} index={} copied={}", history_id, index, ok);
  if (!ok) co_return std::unexpected(std::string("clipboard"));
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::dictation_anywhere
