#include "app_lib/windows_tts/windows_tts.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app_lib/audio_playback/wav.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"

namespace app_lib::windows_tts {

using namespace std::chrono_literals;

nlohmann::ordered_json to_json(const SystemVoice& v) {
  nlohmann::ordered_json out;
  out["id"] = v.id;
  out["name"] = v.name;
  out["lang"] = v.lang;
  out["quality"] = v.quality;
  out["novelty"] = v.novelty;
  out["gender"] = v.gender;
  out["description"] = v.description;
  return out;
}

std::vector<SystemVoice> parse_voice_list(std::string_view text) {
  std::vector<SystemVoice> out;
  std::istringstream in{std::string(text)};
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (header) {  // "Pty Language Age/Gender VoiceName File Other Languages"
      header = false;
      if (line.find("Pty") != std::string::npos) continue;
    }
    std::istringstream fields(line);
    std::string pty, lang, age_gender, name, file;
    if (!(fields >> pty >> lang >> age_gender >> name >> file)) continue;
    if (pty.empty() || !std::isdigit(static_cast<unsigned char>(pty[0]))) continue;
    SystemVoice v;
    v.id = file;
    v.lang = lang;
    for (char& c : name) c = c == '_' ? ' ' : c;
    v.name = name;
    v.quality = name.find("Natural") != std::string::npos || name.find("Neural") != std::string::npos ? "natural" : "standard";
    const auto slash = age_gender.find('/');
    const std::string gender = slash == std::string::npos ? "" : age_gender.substr(slash + 1);
    v.gender = gender == "M" ? "male" : gender == "F" ? "female" : "";
    std::string other;
    std::getline(fields, other);
    const auto first = other.find_first_not_of(' ');
    if (first != std::string::npos) v.description = "also " + other.substr(first);
    if (!v.id.empty()) out.push_back(std::move(v));
  }
  return out;
}

namespace {

// Runs the program with `input` on its standard input; its standard output, at most `limit` bytes.
std::expected<std::string, std::string> run(const std::vector<std::string>& argv, const std::string& input,
                                            std::size_t limit) {
  base::process::Command command(argv);
  command.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
  base::process::without_console_window(command);
  auto child = base::process::spawn(command);
  if (!child) return std::unexpected(child.error());
  auto in = std::move(child->stdin_pipe());
  auto outp = std::move(child->stdout_pipe());
  // The text goes in on a thread of its own, so a full output pipe never blocks the input.
  std::thread writer([in = std::move(in), &input]() mutable {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in->native_handle(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    in->close();
  });
  std::string out;
  std::vector<char> buffer(64 * 1024);
  bool too_large = false;
  for (;;) {
    const ssize_t n = ::read(outp->native_handle(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
    if (out.size() > limit) {
      too_large = true;
      break;
    }
  }
  outp->close();
  if (too_large) (void)child->kill_group();
  writer.join();
  const auto status = too_large ? base::process::ExitStatus{} : child->wait_blocking();
  if (too_large) return std::unexpected(std::string("synthesized audio too large"));
  if (!status.success()) return std::unexpected(fmt::format("{} ended with {}", argv[0], status.to_string()));
  return out;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

WindowsTts::WindowsTts(std::shared_ptr<voice_runtime::VoiceRuntime> runtime,
                           std::shared_ptr<audio_playback::AudioOutput> output, Options options)
    : runtime_(std::move(runtime)), output_(std::move(output)), options_(std::move(options)) {}

std::expected<std::vector<SystemVoice>, std::string> WindowsTts::enumerate_voices() const {
  auto text = run({options_.program, "--voices"}, "", 4 << 20);
  if (!text) return std::unexpected("list voices: " + text.error());
  return parse_voice_list(*text);
}

std::expected<std::vector<std::uint8_t>, std::string> WindowsTts::synthesize(const std::string& text,
                                                                                const std::string& voice_id) const {
  std::vector<std::string> argv{options_.program, "--stdout"};
  if (!voice_id.empty()) {
    auto voices = enumerate_voices();
    const bool installed =
        voices && std::any_of(voices->begin(), voices->end(), [&](const SystemVoice& v) { return v.id == voice_id; });
    if (installed) {
      argv.push_back("-v");
      argv.push_back(voice_id);
    } else {
      base::log::warn(kLogTarget, "windows tts: voice not installed, using system default: {}", voice_id);
    }
  }
  auto wav = run(argv, text, audio_playback::kMaxClipBytes);
  if (!wav) return std::unexpected("start synthesis: " + wav.error());
  if (wav->empty()) return std::unexpected(std::string("synthesizer produced no audio"));
  return std::vector<std::uint8_t>(wav->begin(), wav->end());
}

void WindowsTts::emit_state(const std::optional<std::string>& utterance_id, std::string_view state) const {
  nlohmann::json payload{{"utteranceId", utterance_id ? nlohmann::json(*utterance_id) : nlohmann::json(nullptr)},
                         {"state", state}};
  (void)runtime_->emit("korvel-agent-voice-state", payload);
}

std::expected<void, std::string> WindowsTts::list() {
  try {
    std::thread([self = shared_from_this()] {
      name_thread("korvel-windows-tts-list");
      std::vector<SystemVoice> voices;
      if (auto listed = self->enumerate_voices()) voices = std::move(*listed);
      else base::log::error(kLogTarget, "windows tts: enumerating voices failed: {}", listed.error());
      nlohmann::json array = nlohmann::json::array();
      for (const auto& v : voices) array.push_back(nlohmann::json::parse(to_json(v).dump()));
      (void)self->runtime_->emit("korvel-system-voices", nlohmann::json{{"voices", array}});
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn windows tts list thread: {}", e.what()));
  }
  return {};
}

void WindowsTts::cancel_speaking() {
  std::lock_guard lock(slot_->mutex);
  if (slot_->playback) slot_->playback->stop();
}

void WindowsTts::cancel() {
  generation_->fetch_add(1);
  cancel_speaking();
}

std::expected<void, std::string> WindowsTts::speak(const std::string& text, const std::string& voice_id,
                                                     const std::optional<std::string>& utterance_id) {
  const std::uint64_t g = generation_->fetch_add(1) + 1;
  cancel_speaking();
  try {
    std::thread([self = shared_from_this(), text, voice_id, utterance_id, g] {
      name_thread("korvel-windows-tts-speak");
      self->speak_and_play(text, voice_id, utterance_id, g);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn windows tts speak thread: {}", e.what()));
  }
  return {};
}

void WindowsTts::speak_and_play(std::string text, std::string voice_id, std::optional<std::string> utterance_id,
                                  std::uint64_t g) {
  auto wav = synthesize(text, voice_id);
  if (!wav) {
    base::log::error(kLogTarget, "windows tts: synthesis failed: {}", wav.error());
    emit_state(utterance_id, "error");
    return;
  }
  if (generation_->load() != g) {
    emit_state(utterance_id, "cancelled");
    return;
  }
  std::expected<std::unique_ptr<audio_playback::ClipPlayback>, std::string> playback = std::unexpected(std::string());
  if (auto clip = audio_playback::decode_wav(*wav); !clip) playback = std::unexpected("decode audio: " + clip.error());
  else playback = output_->start_clip(std::move(*clip));
  if (!playback) {
    base::log::error(kLogTarget, "windows tts: playback failed: {}", playback.error());
    emit_state(utterance_id, "error");
    return;
  }
  std::unique_ptr<audio_playback::ClipPlayback> released;
  bool stored = false;
  {
    std::lock_guard lock(slot_->mutex);
    if (generation_->load() != g) {
      released = std::move(*playback);
    } else {
      released = std::exchange(slot_->playback, std::move(*playback));  // an earlier utterance's clip
      slot_->generation = g;
      stored = true;
    }
  }
  released.reset();  // stops that clip and waits for its thread
  if (!stored) {
    emit_state(utterance_id, "cancelled");
    return;
  }
  emit_state(utterance_id, "started");
  std::string outcome;
  while (outcome.empty()) {
    if (generation_->load() != g) {
      outcome = "cancelled";
      break;
    }
    {
      std::lock_guard lock(slot_->mutex);
      if (!slot_->playback) outcome = "finished";
      else if (slot_->generation != g) outcome = "cancelled";
      else if (slot_->playback->finished()) outcome = "finished";
    }
    if (outcome.empty()) std::this_thread::sleep_for(25ms);
  }
  std::unique_ptr<audio_playback::ClipPlayback> mine;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->playback && slot_->generation == g) mine = std::move(slot_->playback);
  }
  mine.reset();
  emit_state(utterance_id, outcome);
}

}  // namespace app_lib::windows_tts
