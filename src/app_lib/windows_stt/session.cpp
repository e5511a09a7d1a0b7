// The recogniser session of the "system" engine: preparing a recogniser for a language, starting

#include "base/text/ascii.hpp"
// and stopping its continuous session under deadlines, the failure texts, and the languages.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <unicode/unistr.h>

#include "app_lib/voice_runtime.hpp"
#include "app_lib/windows_stt/windows_stt.hpp"
#include "base/log.hpp"

namespace app_lib::windows_stt {

namespace dew = dictation_engine_windows;
namespace sp = platform::speech;

namespace {

using base::text::ascii_iequal;

std::string_view primary_subtag(std::string_view s) { return s.substr(0, s.find('-')); }

std::string lower_unicode(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

std::string locale_unavailable_text(std::string_view locale) { return dew::locale_unavailable_message(locale); }

}  // namespace

bool locales_match(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a && !b) return true;
  return a && b && ascii_iequal(*a, *b);
}

RecogniserFailure error_message(std::int32_t status) {
  switch (status) {
    case 1:
      return {"unsupported_locale",
              "Windows speech recognition does not support this language. Add it in Settings → Time & language → Language & "
              "region."};
    case 9:
      return {"network_failure", "Speech recognition could not reach the network. Check your connection and try again."};
    case 10:
      return {"microphone_unavailable",
              "No microphone is available. Check that one is connected and selected in Settings → System → Sound."};
    default:
      return {"recognition_failed", "Windows speech recognition stopped unexpectedly (status " + std::to_string(status) + ")."};
  }
}

RecogniserFailure start_error_message(const sp::PlatformError& error, bool microphone_allowed) {
  if (error.code == kPrivacyDenied) {
    return {"speech_privacy_denied", "Windows needs speech recognition turned on before dictation can run."};
  }
  if (microphone_allowed) return {"recognition_failed", "Windows speech recognition failed to start: " + error.text};
  return {"permission_denied", "Korvel does not have permission to use the microphone."};
}

PlatformResult<std::int32_t> run_with_deadline(const dew::SpeechApp& app, std::string_view label,
                                               std::chrono::nanoseconds deadline,
                                               std::function<PlatformResult<std::int32_t>()> call) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<PlatformResult<std::int32_t>> answer;
    bool lost = false;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, call = std::move(call)] {
      std::optional<PlatformResult<std::int32_t>> result;
      try {
        result = call();
      } catch (...) {
      }
      std::lock_guard lock(slot->mutex);
      if (result) slot->answer = std::move(*result);
      else slot->lost = true;
      slot->changed.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return std::unexpected(sp::PlatformError{kFail, "Unspecified error"});
  }
  auto& clock = app.runtime->clock();
  std::unique_lock lock(slot->mutex);
  const bool done = clock.wait_until(lock, slot->changed, clock.now() + deadline,
                                     [&] { return slot->answer.has_value() || slot->lost; });
  if (!done) {
    base::log::warn(kSessionTarget, "dictation: {} did not return within the deadline", label);
    return std::unexpected(sp::PlatformError{kTimeoutError, "This operation returned because the timeout period expired."});
  }
  if (slot->lost) return std::unexpected(sp::PlatformError{kFail, "Unspecified error"});
  return *slot->answer;
}

PlatformResult<std::vector<sp::SpeechLanguage>> read_speech_languages(sp::SpeechBackend& backend) {
  auto languages = backend.supported_languages();
  if (!languages) return std::unexpected(languages.error());
  std::vector<std::pair<std::string, sp::SpeechLanguage>> keyed;
  for (auto& l : *languages) keyed.emplace_back(lower_unicode(l.display_name), std::move(l));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.tag < b.second.tag;
  });
  std::vector<sp::SpeechLanguage> out;
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

std::optional<std::string> match_locale(std::string_view locale, const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (ascii_iequal(t, locale)) return t;
  }
  const auto primary = primary_subtag(locale);
  for (const auto& t : tags) {
    if (ascii_iequal(primary_subtag(t), primary)) return t;
  }
  return std::nullopt;
}

void remember_locale(const dew::SpeechApp& app, const std::optional<std::string>& locale) {
  if (!app.data_dir) return;
  const auto file = *app.data_dir / dew::kLocaleFile;
  std::error_code ec;
  if (!locale) {
    if (!std::filesystem::remove(file, ec) && ec) {
      base::log::warn(kLocalesTarget, "dictation: could not remember the spoken language: {}", ec.message());
    }
    return;
  }
  std::filesystem::create_directories(*app.data_dir, ec);
  if (ec) {
    base::log::warn(kLocalesTarget, "dictation: could not remember the spoken language: {}", ec.message());
    return;
  }
  // A crash mid-write leaves the old file, never half a locale.
  const auto temp = *app.data_dir / (std::string(dew::kLocaleFile) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *locale;
    out.flush();
    if (!out) {
      base::log::warn(kLocalesTarget, "dictation: could not remember the spoken language: {}", "the file cannot be written");
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    base::log::warn(kLocalesTarget, "dictation: could not remember the spoken language: {}", ec.message());
    std::filesystem::remove(temp, ec);
  }
}

std::expected<std::shared_ptr<sp::Recogniser>, RecogniserFailure> prepare_session(
    const std::shared_ptr<RecogniserShared>& shared, const std::optional<std::string>& locale) {
  auto& app = *shared->app;
  if (!app.speech) {
    return std::unexpected(RecogniserFailure{"recognizer_unavailable", "Windows speech recognition is unavailable: no recogniser"});
  }
  std::shared_ptr<sp::Recogniser> recogniser;
  if (locale) {
    auto languages = read_speech_languages(*app.speech);
    if (!languages) {
      return std::unexpected(
          RecogniserFailure{"recognizer_unavailable", "Windows speech recognition is unavailable: " + languages.error().text});
    }
    std::vector<std::string> tags;
    for (const auto& l : *languages) tags.push_back(l.tag);
    const auto tag = match_locale(*locale, tags);
    if (!tag) return std::unexpected(RecogniserFailure{"locale_unavailable", locale_unavailable_text(*locale)});
    auto created = app.speech->create(*tag);
    if (!created) {
      base::log::warn(kLocalesTarget, "dictation: no recogniser for {}: {}", *tag, created.error().text);
      return std::unexpected(RecogniserFailure{"locale_unavailable", locale_unavailable_text(*locale)});
    }
    recogniser = std::move(*created);
  } else {
    auto created = app.speech->create(std::nullopt);
    if (!created) {
      return std::unexpected(
          RecogniserFailure{"recognizer_unavailable", "Windows speech recognition is unavailable: " + created.error().text});
    }
    recogniser = std::move(*created);
  }
  auto compiled = run_with_deadline(app, "CompileConstraintsAsync", kCompileDeadline,
                                    [recogniser] { return recogniser->compile(); });
  if (!compiled) {
    recogniser->close();
    return std::unexpected(
        RecogniserFailure{"recognizer_unavailable", "Windows speech recognition could not be prepared: " + compiled.error().text});
  }
  if (*compiled != 0) {
    recogniser->close();
    if (*compiled == 1 && locale) return std::unexpected(RecogniserFailure{"locale_unavailable", locale_unavailable_text(*locale)});
    return std::unexpected(error_message(*compiled));
  }
  recogniser->set_handlers(sp::RecogniserHandlers{
      [shared](const std::string& text) { on_hypothesis(*shared, text); },
      [shared](const std::string& text, bool rejected) { on_result(*shared, text, rejected); },
      [shared](std::int32_t status) { on_session_completed(*shared, status); },
  });
  return recogniser;
}

PlatformResult<void> start_session(const dew::SpeechApp& app, const std::shared_ptr<sp::Recogniser>& recogniser) {
  auto r = run_with_deadline(app, "StartAsync", kStartDeadline, [recogniser]() -> PlatformResult<std::int32_t> {
    auto started = recogniser->start();
    if (!started) return std::unexpected(started.error());
    return 0;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

void stop_session(const dew::SpeechApp& app, const std::shared_ptr<sp::Recogniser>& recogniser) {
  auto r = run_with_deadline(app, "StopAsync", kStopDeadline, [recogniser]() -> PlatformResult<std::int32_t> {
    auto stopped = recogniser->stop();
    if (!stopped) return std::unexpected(stopped.error());
    return 0;
  });
  if (!r) base::log::warn(kSessionTarget, "dictation: stopping the recognition session failed: {}", r.error().text);
}

}  // namespace app_lib::windows_stt
