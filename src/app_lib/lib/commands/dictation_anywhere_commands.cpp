// Dictation-anywhere commands that act on the shared registry: a recording's preparation, its
// stop mark, staged images, attachment route and discard, the delivery of its transcript, the
// skip of its polish, and the history's retry and image commands.
#include "app_lib/companion_core/dictation_polish/host.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "app_lib/dictation_anywhere/deliver.hpp"
#include "app_lib/dictation_anywhere/pipeline.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/files_clipboard.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "base/async/runtime.hpp"
#include "base/text/ascii.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::lib::commands {

namespace {

namespace da = dictation_anywhere;
namespace flights = da::pipeline::flights;
namespace dp = companion_core::dictation_polish;
namespace seq = companion_core::desktop_dictation_sequence;

// The foreground window's root and its owner's process, when both are known.
std::optional<da::StopTarget> stop_target_now(platform::desktop::Desktop* desktop) {
  if (!desktop) return std::nullopt;
  auto front = desktop_text_windows::foreground_window_process(*desktop);
  if (!front || front->first == 0) return std::nullopt;
  return da::StopTarget{front->first, static_cast<std::uint32_t>(front->second)};
}

std::shared_ptr<da::DeliveryServices> paste_services(const shell::App& app, std::shared_ptr<da::history::History> history) {
  auto services = std::make_shared<da::DeliveryServices>();
  services->desktop = platform::desktop::system_desktop();
  services->consent_granted = [app] { return desktop_consent::consent_granted(app); };
  services->worker = &seq::SequenceWorker::global();
  services->clock = &base::async::real_clock();
  services->blocking = da::runtime_blocking();
  services->copy_files = [app](const std::vector<std::string>& paths) {
    return lib::copy_files_to_clipboard_task(app, paths);
  };
  services->history = std::move(history);
  services->history_context = da::history::app_context(app);
  services->new_id = &da::new_record_id;
  return services;
}

std::shared_ptr<da::DelivererServices> deliverer(const shell::App& app, std::shared_ptr<da::history::History> history,
                                                 std::shared_ptr<dictation_vocabulary::DictationVocabulary> vocabulary,
                                                 std::shared_ptr<dp::PolishHost> host) {
  auto services = std::make_shared<da::DelivererServices>();
  services->paste = paste_services(app, std::move(history));
  services->polish_host = std::move(host);
  services->vocabulary = [vocabulary] { return dictation_vocabulary::prompt_words(*vocabulary); };
  services->emit_progress = [app](const nlohmann::ordered_json& payload) {
    (void)shell::App(app).emit(da::kProgressEvent, payload);
  };
  return services;
}

// The header's value as sent (its characters are checked by the staging itself).
std::optional<std::string> header(const shell::InvokeHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (base::text::ascii_iequal(key, name)) return value;
  return std::nullopt;
}

std::optional<std::uint64_t> wall_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

boost::asio::awaitable<std::expected<std::uint32_t, std::string>> mark_stop(shell::App app,
                                                                            std::shared_ptr<flights::Pipeline> pipeline,
                                                                            std::string recording_id) {
  auto desktop = platform::desktop::system_desktop();
  const auto target = stop_target_now(desktop.get());
  if (auto ok = pipeline->mark_stop(recording_id, target); !ok) co_return std::unexpected(ok.error());
  std::optional<std::pair<std::uint32_t, std::uint32_t>> message_target;
  if (target && desktop_consent::consent_granted(app)) message_target = std::pair{target->process_id, target->window};
  auto reply = std::make_shared<std::promise<std::uint32_t>>();
  auto answer = reply->get_future();
  if (!seq::SequenceWorker::global().send(seq::StopRegistration{recording_id, message_target, reply})) co_return 1u;
  reply.reset();
  auto waiting = base::async::run_blocking([&answer]() -> std::uint32_t {
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return 1;
    }
  });
  auto number = co_await std::move(waiting);
  co_return number;
}

boost::asio::awaitable<std::expected<void, std::string>> discard(shell::App app, std::shared_ptr<flights::Pipeline> pipeline,
                                                                 std::string recording_id) {
  if (auto ok = pipeline->discard(recording_id); !ok) co_return ok;
  auto services = paste_services(app, nullptr);
  std::string none;
  auto finishing = da::pipeline_attachments::finish_sequence(*services, recording_id, none, none, 0);
  co_await std::move(finishing);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> warm_accessibility() {
  auto reading = base::async::run_blocking([] {
    if (auto desktop = platform::desktop::system_desktop()) (void)windows_ui_automation::read_focused_field(*desktop);
  });
  co_await std::move(reading);
}

std::expected<void, std::string> prepare(shell::App app, std::shared_ptr<flights::Pipeline> pipeline,
                                         std::shared_ptr<dp::PolishHost> host, std::string recording_id,
                                         std::vector<da::AiPrompt> prompts, std::vector<std::string> connected) {
  if (auto ok = da::check_recording_id(recording_id); !ok) return ok;
  pipeline->supersede_pending();
  if (desktop_consent::consent_granted(app)) {
    // Only brings the accessibility connection up before the later paste; the reading is dropped.
    base::async::spawn(base::async::default_runtime().executor(), warm_accessibility(), da::kPipelineTarget);
  }
  const auto generation = host->raise_generation();
  std::vector<std::string> instructions;
  for (auto& p : prompts) instructions.push_back(std::move(p.instruction));
  base::async::spawn(base::async::default_runtime().executor(),
                     dp::host::start_early(host, generation, recording_id, std::move(instructions), std::move(connected)),
                     dp::kHostLogTarget);
  return {};
}

using JsonAnswer = std::expected<nlohmann::ordered_json, std::string>;

boost::asio::awaitable<JsonAnswer> retry(shell::App app, std::shared_ptr<flights::Pipeline> pipeline,
                                         std::shared_ptr<da::history::History> history,
                                         std::shared_ptr<dictation_vocabulary::DictationVocabulary> vocabulary,
                                         std::shared_ptr<dp::PolishHost> host, std::string history_id,
                                         std::vector<da::AiPrompt> prompts, std::vector<std::string> connected) {
  auto services = deliverer(app, std::move(history), std::move(vocabulary), std::move(host));
  auto retrying = da::retry(std::move(services), std::move(pipeline), std::move(history_id), std::move(prompts),
                            std::move(connected));
  auto result = co_await std::move(retrying);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return da::retry_result_json(*result);
}

boost::asio::awaitable<JsonAnswer> history_image(shell::App app, std::shared_ptr<da::history::History> history,
                                                 std::string history_id, std::uint64_t index) {
  auto services = paste_services(app, std::move(history));
  auto reading = da::read_history_image(*services, std::move(history_id), index);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return nlohmann::ordered_json::binary(std::move(*bytes));
}

boost::asio::awaitable<std::expected<void, std::string>> copy_image(shell::App app,
                                                                   std::shared_ptr<da::history::History> history,
                                                                   std::string history_id, std::uint64_t index) {
  auto services = paste_services(app, std::move(history));
  auto copying = da::copy_history_image(*services, std::move(history_id), index);
  auto copied = co_await std::move(copying);
  co_return copied;
}

}  // namespace

void register_dictation_anywhere_commands(CommandTable& table) {
  using History = da::history::History;
  using Vocabulary = dictation_vocabulary::DictationVocabulary;
  table.add(async("dictation_anywhere_mark_stop", &mark_stop, AppHandle{}, State<flights::Pipeline>{"pipeline"},
                  Json<std::string>{"recordingId"}));
  table.add(async("dictation_anywhere_discard_attachments", &discard, AppHandle{}, State<flights::Pipeline>{"pipeline"},
                  Json<std::string>{"recordingId"}));
  table.add(sync("dictation_anywhere_prepare", &prepare, AppHandle{}, State<flights::Pipeline>{"pipeline"},
                 State<dp::PolishHost>{"host"}, Json<std::string>{"recordingId"},
                 Json<std::vector<da::AiPrompt>>{"prompts", "list of AiPrompt"},
                 Json<std::vector<std::string>>{"connectedRuntimes"}));
  table.add(sync(
      "dictation_anywhere_skip_polish",
      [](std::shared_ptr<flights::Pipeline> pipeline, std::string recording_id) { pipeline->skip_polish(recording_id); },
      State<flights::Pipeline>{"pipeline"}, Json<std::string>{"recordingId"}));
  table.add(sync(
      "dictation_anywhere_stage_image",
      [](std::shared_ptr<flights::Pipeline> pipeline, RawRequest request) {
        flights::StageRequest stage;
        stage.body = std::move(request.body);
        stage.index = header(request.headers, "x-image-index");
        stage.recording_id = header(request.headers, "x-recording-id");
        stage.expires_at_ms = header(request.headers, "x-stage-expires-at-ms");
        stage.kind = header(request.headers, "x-image-kind");
        return flights::stage_image(*pipeline, std::move(stage), wall_ms());
      },
      State<flights::Pipeline>{"pipeline"}, Request{}));
  table.add(sync(
      "dictation_anywhere_start_attachments",
      [](shell::App app, std::shared_ptr<flights::Pipeline> pipeline, std::shared_ptr<History> history,
         flights::AttachmentRequest request) {
        return da::start_attachments(paste_services(app, std::move(history)), std::move(pipeline), request,
                                     base::async::default_runtime().executor());
      },
      AppHandle{}, State<flights::Pipeline>{"pipeline"}, State<History>{"history"},
      Json<flights::AttachmentRequest>{"request", "AttachmentRequest",
                                       nlohmann::json{{"recording_id", "r"}, {"auto_paste", true}}}));
  table.add(async(
      "dictation_anywhere_deliver",
      [](shell::App app, std::shared_ptr<flights::Pipeline> pipeline, std::shared_ptr<History> history,
         std::shared_ptr<Vocabulary> vocabulary, std::shared_ptr<dp::PolishHost> host, da::DeliverRequest request) {
        auto services = deliverer(app, std::move(history), std::move(vocabulary), std::move(host));
        return da::deliver(std::move(services), std::move(pipeline), std::move(request));
      },
      AppHandle{}, State<flights::Pipeline>{"pipeline"}, State<History>{"history"}, State<Vocabulary>{"vocabulary"},
      State<dp::PolishHost>{"host"},
      Json<da::DeliverRequest>{"request", "DeliverRequest",
                               nlohmann::json{{"recording_id", "r"}, {"text", "t"}, {"auto_paste", true}}}));
  table.add(async("dictation_anywhere_retry", &retry, AppHandle{}, State<flights::Pipeline>{"pipeline"},
                  State<History>{"history"}, State<Vocabulary>{"vocabulary"}, State<dp::PolishHost>{"host"},
                  Json<std::string>{"historyId"}, Json<std::vector<da::AiPrompt>>{"prompts", "list of AiPrompt"},
                  Json<std::vector<std::string>>{"connectedRuntimes"}));
  table.add(async("dictation_anywhere_history_image", &history_image, AppHandle{}, State<History>{"history"},
                  Json<std::string>{"historyId"}, Json<std::uint64_t>{"index"}));
  table.add(async("dictation_anywhere_copy_image", &copy_image, AppHandle{}, State<History>{"history"},
                  Json<std::string>{"historyId"}, Json<std::uint64_t>{"index"}));
}

}  // namespace app_lib::lib::commands
