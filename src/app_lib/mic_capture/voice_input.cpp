#include "app_lib/mic_capture/voice_input.hpp"

#include <algorithm>

#include <unicode/unistr.h>

#include "app_lib/mic_capture/endpoint_override.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"

namespace app_lib::voice_input_endpoint_override {

std::string_view kind_log_name(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::BuiltIn: return "BuiltIn";
    case EndpointKind::Wired: return "Wired";
    case EndpointKind::Bluetooth: return "Bluetooth";
    case EndpointKind::Virtual: return "Virtual";
    case EndpointKind::Other: return "Other";
  }
  return "Other";
}

std::string_view kind_json_text(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::BuiltIn: return "built_in";
    case EndpointKind::Wired: return "wired";
    case EndpointKind::Bluetooth: return "bluetooth";
    case EndpointKind::Virtual: return "virtual";
    case EndpointKind::Other: return "other";
  }
  return "other";
}

EndpointKind classify_endpoint(std::string_view enumerator, bool microphone_form_factor, bool jacks_integrated) {
  std::string upper(enumerator);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.empty()) return EndpointKind::Other;
  if (upper.starts_with("BTH")) return EndpointKind::Bluetooth;
  if (upper == "USB") return EndpointKind::Wired;
  if (upper == "SWD" || upper == "ROOT") return EndpointKind::Virtual;
  if (upper == "ACPI" || upper == "HDAUDIO" || upper == "SOUNDWIRE" || upper == "INTELAUDIO") {
    return microphone_form_factor && jacks_integrated ? EndpointKind::BuiltIn : EndpointKind::Wired;
  }
  return EndpointKind::Other;
}

std::expected<EndpointList, std::string> list_capture_endpoints(platform::audio::AudioHost& host) {
  auto listed = host.capture_endpoints();
  if (!listed) return std::unexpected(listed.error());
  EndpointList out;
  out.default_id = listed->default_id;
  for (const auto& e : listed->endpoints) {
    ListedEndpoint l;
    l.id = e.id;
    l.name = e.name.value_or("");
    l.is_default = listed->default_id && *listed->default_id == e.id;
    l.enumerator = e.enumerator.value_or("");
    l.kind = classify_endpoint(l.enumerator, e.microphone_form_factor, e.jacks_integrated);
    if (e.properties_unreadable || !e.name) out.properties_unreadable = true;
    out.endpoints.push_back(std::move(l));
  }
  return out;
}

}  // namespace app_lib::voice_input_endpoint_override

namespace app_lib::mic_capture {

std::expected<voice_input_endpoint_override::EndpointList, std::string> enumerate_inputs(VoiceRuntime& runtime) {
  return voice_input_endpoint_override::list_endpoints_with_default(runtime);
}

std::expected<std::vector<CaptureEndpoint>, std::string> list_input_devices(VoiceRuntime& runtime) {
  auto listed = enumerate_inputs(runtime);
  if (!listed) return std::unexpected(listed.error());
  std::vector<CaptureEndpoint> out;
  for (const auto& e : listed->endpoints) out.push_back({e.id, e.name, e.is_default, e.kind});
  return out;
}

}  // namespace app_lib::mic_capture

namespace app_lib::voice_input_windows {

namespace {

std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

}  // namespace

std::vector<CaptureEndpoint> sort_endpoints(std::vector<CaptureEndpoint> endpoints) {
  std::vector<std::pair<std::string, CaptureEndpoint>> keyed;
  keyed.reserve(endpoints.size());
  for (auto& e : endpoints) keyed.emplace_back(lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  std::vector<CaptureEndpoint> out;
  for (auto& [_, e] : keyed) out.push_back(std::move(e));
  return out;
}

Chosen automatic_endpoint(const std::vector<CaptureEndpoint>& endpoints) {
  const auto sorted = sort_endpoints(endpoints);
  if (sorted.empty()) return {std::nullopt, "none"};
  const CaptureEndpoint* builtin = nullptr;
  for (const auto& e : sorted) {
    if (e.kind == EndpointKind::BuiltIn) {
      builtin = &e;
      break;
    }
  }
  for (const auto& e : sorted) {
    if (!e.is_system_default) continue;
    if (builtin && e.kind == EndpointKind::Bluetooth) return {*builtin, "automatic_builtin_over_bluetooth"};
    return {e, "automatic_default"};
  }
  if (builtin) return {*builtin, "automatic_default"};
  for (const auto& e : sorted) {
    if (e.kind == EndpointKind::Wired) return {e, "automatic_default"};
  }
  return {sorted.front(), "automatic_default"};
}

Chosen choose_endpoint(const InputChoice& choice, const std::vector<CaptureEndpoint>& endpoints) {
  switch (choice.kind) {
    case InputChoice::Kind::Automatic:
      return automatic_endpoint(endpoints);
    case InputChoice::Kind::SystemDefault:
      for (const auto& e : sort_endpoints(endpoints)) {
        if (e.is_system_default) return {e, "system_default"};
      }
      return {std::nullopt, "none"};
    case InputChoice::Kind::Explicit:
      for (const auto& e : endpoints) {
        if (e.id == choice.endpoint_id) return {e, "explicit"};
      }
      {
        auto fallback = automatic_endpoint(endpoints);
        fallback.reason = "explicit_missing";
        return fallback;
      }
  }
  return {std::nullopt, "none"};
}

FoundEndpoint find_endpoint(const voice_input_endpoint_override::EndpointList& listing, const InputChoice& choice,
                            std::string_view label) {
  std::vector<CaptureEndpoint> endpoints;
  for (const auto& e : listing.endpoints) endpoints.push_back({e.id, e.name, e.is_default, e.kind});
  auto chosen = choose_endpoint(choice, endpoints);
  FoundEndpoint out;
  out.reason = chosen.reason;
  if (chosen.endpoint) {
    for (const auto& e : listing.endpoints) {
      if (e.id == chosen.endpoint->id) {
        out.endpoint = e;
        break;
      }
    }
  }
  if (!out.endpoint) {
    base::log::info(kTarget, "voice input: capture={} name=none reason={}", label, out.reason);
  } else {
    base::log::info(kTarget, "voice input: capture={} name={} kind={} enumerator={} reason={}", label,
                    out.endpoint->name, voice_input_endpoint_override::kind_log_name(out.endpoint->kind),
                    out.endpoint->enumerator, out.reason);
  }
  return out;
}

std::optional<ResolvedInput> resolve_input_device(VoiceRuntime& runtime, const InputChoice& choice,
                                                  std::string_view label) {
  std::optional<std::string> endpoint_id;
  auto listing = mic_capture::enumerate_inputs(runtime);
  if (!listing) {
    base::log::warn(kTarget, "voice input: capture={} {}; using the Windows default input", label, listing.error());
  } else {
    auto found = find_endpoint(*listing, choice, label);
    if (choice.kind == InputChoice::Kind::SystemDefault || !found.endpoint) {
      endpoint_id = listing->default_id;
    } else {
      endpoint_id = found.endpoint->id;
      if (!listing->properties_unreadable) {
        std::size_t same_before = 0;
        for (const auto& e : listing->endpoints) {
          if (e.id == found.endpoint->id) break;
          if (e.name == found.endpoint->name) ++same_before;
        }
        std::shared_ptr<platform::audio::Device> match;
        if (auto devices = runtime.host().input_devices()) {
          std::size_t seen = 0;
          for (const auto& d : *devices) {
            auto name = d->name();
            if (!name || *name != found.endpoint->name) continue;
            if (seen++ == same_before) {
              match = d;
              break;
            }
          }
        }
        if (match && match->default_input_config()) return ResolvedInput{endpoint_id, match};
      }
      base::log::warn(kTarget, "voice input: capture={} could not open {}; using the Windows default input", label,
                      found.endpoint->name);
    }
  }
  auto device = runtime.host().default_input_device();
  if (!device) return std::nullopt;
  return ResolvedInput{endpoint_id, device};
}

std::expected<std::pair<std::vector<CaptureEndpoint>, std::optional<std::string>>, std::string> list_devices(
    VoiceRuntime& runtime) {
  auto listed = mic_capture::list_input_devices(runtime);
  if (!listed) return std::unexpected(listed.error());
  auto sorted = sort_endpoints(std::move(*listed));
  auto automatic = automatic_endpoint(sorted);
  std::optional<std::string> id;
  if (automatic.endpoint) id = automatic.endpoint->id;
  return std::pair{std::move(sorted), std::move(id)};
}

}  // namespace app_lib::voice_input_windows

namespace app_lib::voice_input {

nlohmann::ordered_json voice_input_devices_json(const std::vector<mic_capture::CaptureEndpoint>& endpoints,
                                                const std::optional<std::string>& automatic_id) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& e : endpoints) {
    nlohmann::ordered_json d;
    d["id"] = e.id;
    d["name"] = e.name;
    d["kind"] = voice_input_endpoint_override::kind_json_text(e.kind);
    d["is_system_default"] = e.is_system_default;
    devices.push_back(std::move(d));
  }
  nlohmann::ordered_json out;
  out["devices"] = std::move(devices);
  out["automatic_id"] = automatic_id ? nlohmann::ordered_json(*automatic_id) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string serialize_voice_input_devices(const std::vector<mic_capture::CaptureEndpoint>& endpoints,
                                          const std::optional<std::string>& automatic_id) {
  return voice_input_devices_json(endpoints, automatic_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<nlohmann::ordered_json, std::string> voice_input_devices_answer(mic_capture::VoiceRuntime& runtime) {
  auto listed = voice_input_windows::list_devices(runtime);
  if (!listed) return std::unexpected(listed.error());
  return voice_input_devices_json(listed->first, listed->second);
}

std::expected<std::string, std::string> list_voice_input_devices(mic_capture::VoiceRuntime& runtime) {
  auto answer = voice_input_devices_answer(runtime);
  if (!answer) return std::unexpected(answer.error());
  return answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace app_lib::voice_input
