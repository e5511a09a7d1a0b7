#include "app_lib/mic_capture/endpoint_override.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"
#include "platform/audio/audio_host.hpp"

namespace app_lib::voice_input_endpoint_override {

namespace {

namespace pa = platform::audio;

constexpr std::array<pa::Role, 3> kRoles{pa::Role::Console, pa::Role::Multimedia, pa::Role::Communications};

std::string override_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// ---- under the lock ----

void remove_marker(OverrideState& state) {
  state.override_recorded = false;
  if (!state.marker_path) return;
  std::error_code error;
  if (!std::filesystem::remove(*state.marker_path, error) && error && error != std::errc::no_such_file_or_directory) {
    base::log::warn(kTarget, "voice input: could not remove the capture override marker: {}", error.message());
  }
}

void clear_override(pa::AudioHost& host, OverrideState& state) {
  auto handle = activate_audio_policy(host);
  if (!handle) {
    base::log::warn(kTarget, "voice input: could not clear the capture override: {}", handle.error());
    return;
  }
  if (auto cleared = set_default_endpoint(host, *handle, std::nullopt); !cleared) {
    base::log::warn(kTarget, "voice input: could not clear the capture override: {}", cleared.error());
    return;
  }
  remove_marker(state);
}

void restore_default(pa::AudioHost& host, OverrideState& state) {
  if (state.held) return;
  if (state.override_recorded) clear_override(host, state);
  // Silent on failure: no default then.
  auto listing = host.capture_endpoints();
  state.default_id = listing ? listing->default_id : std::nullopt;
}

std::expected<void, std::string> write_marker(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(override_errno_text(errno));
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  if (::close(fd) != 0 && synced) return std::unexpected(override_errno_text(errno));
  if (!synced) return std::unexpected(override_errno_text(sync_error));
  return {};
}

bool record_marker(OverrideState& state) {
  auto written = state.marker_path ? write_marker(*state.marker_path)
                                   : std::expected<void, std::string>(std::unexpected(std::string("no marker location")));
  if (!written) {
    base::log::warn(kTarget,
                    "voice input: capture=recogniser could not record the capture override ({}); recording on the "
                    "Windows default input instead of the resolved one",
                    written.error());
    return false;
  }
  state.override_recorded = true;
  return true;
}

// The override decision, first rule that applies.
bool should_override(const voice_input_windows::FoundEndpoint& found, const OverrideState& state,
                     const EndpointList& listing) {
  if (!found.endpoint) return false;
  if (!state.default_id && found.reason != "explicit") return false;
  if (!state.default_id || found.endpoint->id != *state.default_id) return true;
  if (found.endpoint->kind != EndpointKind::BuiltIn) return false;
  for (const auto& e : listing.endpoints) {
    if (e.kind == EndpointKind::Bluetooth) return true;
  }
  return false;
}

}  // namespace

std::expected<PolicyHandle, std::string> activate_audio_policy(pa::AudioHost& host) {
  auto variant = host.input_policy();
  if (!variant) {
    return std::unexpected(
        fmt::format("audio policy config did not activate: {} [apartment {}]", variant.error(), describe_apartment()));
  }
  return PolicyHandle{*variant};
}

std::expected<void, std::string> set_default_endpoint(pa::AudioHost& host, const PolicyHandle& handle,
                                                      const std::optional<std::string>& endpoint_id) {
  std::optional<std::string> first_error;
  for (const auto role : kRoles) {
    auto set = host.set_process_default_input(role, endpoint_id);
    if (!set && !first_error) {
      first_error = fmt::format("SetPersistedDefaultAudioEndpoint failed for role {}: {} [interface {}, apartment {}]",
                                static_cast<int>(role), set.error(), handle.variant, describe_apartment());
    }
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

std::string describe_apartment() { return "none"; }

void note_left_over_override(mic_capture::VoiceRuntime& runtime,
                             const std::expected<std::filesystem::path, std::string>& local_data_dir) {
  if (!local_data_dir) {
    base::log::warn(kTarget,
                    "voice input: no local app data directory ({}); Windows dictation stays on the Windows default "
                    "input",
                    local_data_dir.error());
    return;
  }
  const auto marker = *local_data_dir / kMarkerName;
  std::lock_guard lock(runtime.endpoint_override_mutex);
  std::error_code error;
  (void)std::filesystem::symlink_status(marker, error);
  runtime.endpoint_override.override_recorded = !error;
  runtime.endpoint_override.marker_path = marker;
}

std::expected<EndpointList, std::string> list_endpoints_with_default(mic_capture::VoiceRuntime& runtime) {
  std::lock_guard lock(runtime.endpoint_override_mutex);
  auto& state = runtime.endpoint_override;
  restore_default(runtime.host(), state);
  auto listing = list_capture_endpoints(runtime.host());
  if (!listing) return listing;
  // The default of the state: while held, the one read before the override was set.
  listing->default_id = state.default_id;
  for (auto& e : listing->endpoints) e.is_default = state.default_id && e.id == *state.default_id;
  return listing;
}

namespace {

struct Selection {
  std::optional<std::string> endpoint_id;
  bool overridden = false;
};

Selection select_input(mic_capture::VoiceRuntime& runtime, const mic_capture::InputChoice& choice) {
  std::optional<std::string> result_id;
  bool overridden = false;
  {
    std::lock_guard lock(runtime.endpoint_override_mutex);
    auto& state = runtime.endpoint_override;
    auto& host = runtime.host();
    state.held = false;
    restore_default(host, state);
    std::optional<std::string> resolved_id;
    if (auto listing = list_capture_endpoints(host); !listing) {
      base::log::warn(kTarget, "voice input: capture=recogniser {}; using the Windows default input", listing.error());
    } else {
      listing->default_id = state.default_id;
      for (auto& e : listing->endpoints) e.is_default = state.default_id && e.id == *state.default_id;
      auto found = voice_input_windows::find_endpoint(*listing, choice, "recogniser");
      if (should_override(found, state, *listing)) {
        const bool recorded_before = state.override_recorded;
        if (record_marker(state)) {
          auto handle = activate_audio_policy(host);
          if (!handle) {
            if (!recorded_before) remove_marker(state);
            base::log::warn(kTarget,
                            "voice input: capture=recogniser {}; recording on the Windows default input instead of "
                            "the resolved one",
                            handle.error());
          } else if (auto set = set_default_endpoint(host, *handle, found.endpoint->id); !set) {
            clear_override(host, state);
            base::log::warn(kTarget,
                            "voice input: capture=recogniser {}; recording on the Windows default input instead of "
                            "the resolved one",
                            set.error());
          } else {
            base::log::info(kTarget, "voice input: capture=recogniser override set [interface {}, apartment {}]",
                            handle->variant, describe_apartment());
            resolved_id = found.endpoint->id;
          }
        }
      }
    }
    state.held = true;
    if (resolved_id) {
      overridden = true;
      state.current_id = resolved_id;
      result_id = resolved_id;
    } else {
      state.current_id = state.default_id;
      result_id = state.default_id;
    }
  }
  return {result_id, overridden};
}

}  // namespace

std::optional<std::string> select_recogniser_input(mic_capture::VoiceRuntime& runtime,
                                                   const mic_capture::InputChoice& choice) {
  return select_input(runtime, choice).endpoint_id;
}

AppliedCapture apply_recogniser_override(mic_capture::VoiceRuntime& runtime, const mic_capture::InputChoice& choice,
                                         mic_capture::CapturePurpose purpose,
                                         std::shared_ptr<mic_capture::RecordingBuffer> recording,
                                         mic_capture::OnLost on_lost) {
  const auto selected = select_input(runtime, choice);
  // The capture opens after the lock is let go.
  auto endpoint_choice = selected.overridden ? mic_capture::InputChoice::explicit_id(*selected.endpoint_id)
                                             : mic_capture::InputChoice::system_default();
  return {selected.endpoint_id,
          windows_voice_session_whisper::open_whisper_capture(runtime, std::move(endpoint_choice), purpose,
                                                              std::move(recording), std::move(on_lost))};
}

std::optional<std::string> current_capture_endpoint(mic_capture::VoiceRuntime& runtime) {
  std::lock_guard lock(runtime.endpoint_override_mutex);
  auto& state = runtime.endpoint_override;
  if (state.held) return state.current_id;
  restore_default(runtime.host(), state);
  return state.default_id;
}

void release_override(mic_capture::VoiceRuntime& runtime) {
  std::lock_guard lock(runtime.endpoint_override_mutex);
  auto& state = runtime.endpoint_override;
  state.held = false;
  if (state.override_recorded) clear_override(runtime.host(), state);
}

}  // namespace app_lib::voice_input_endpoint_override
