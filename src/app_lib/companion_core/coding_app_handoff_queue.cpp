#include "app_lib/companion_core/coding_app_handoff_queue.hpp"

#include "base/json/record.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::coding_app_handoff_queue {
namespace j = base::json;

constexpr auto json_choices(const CodingApp*) { return j::choices("claude", "open_code", "codex"); }
constexpr auto json_choices(const HandoffEntryState*) { return j::choices("pending", "in_flight"); }

void json_read(const j::Node& node, HandoffReady& out) {
  static constexpr std::string_view kNames[] = {"file", "after_ms"};
  const j::Variant variant = j::read_variant(node, kNames);
  const j::Node payload = j::variant_payload(variant);
  if (variant.index == 0) {
    out = HandoffReady::on_file({});
    j::read_value(payload, out.file);
  } else {
    out = HandoffReady::after(0);
    j::read_value(payload, out.after_ms);
  }
}

void json_write(j::Ordered& out, const HandoffReady& value) {
  if (value.kind == HandoffReady::Kind::File) {
    out = j::variant_json("file", j::Ordered(value.file.string()));
  } else {
    out = j::variant_json("after_ms", j::Ordered(value.after_ms));
  }
}

constexpr auto json_record(const HandoffEntry*) {
  using T = HandoffEntry;
  return j::record<T>("Entry", j::field<&T::target>("target"), j::field<&T::key>("key"),
                      j::field<&T::link>("link"), j::field<&T::enqueued_at>("enqueued_at"),
                      j::field<&T::state>("state"), j::field<&T::ready>("ready"));
}

constexpr auto json_record(const HandoffQueue*) {
  using T = HandoffQueue;
  return j::record<T>("HandoffQueue", j::field<&T::pending>("pending", j::defaulted),
                      j::field<&T::done>("done", j::defaulted));
}

std::expected<HandoffQueue, std::string> read_queue(std::string_view text) { return j::read_text<HandoffQueue>(text); }

std::expected<std::vector<HandoffEntry>, std::string> read_pending_entries(std::string_view text) {
  return j::read_text<std::vector<HandoffEntry>>(text);
}

std::expected<std::string, std::string> write_queue(const HandoffQueue& queue) {
  for (const HandoffEntry& entry : queue.pending) {
    if (entry.ready.kind == HandoffReady::Kind::File && !base::text::is_valid_utf8(entry.ready.file.native())) {
      return std::unexpected("path contains invalid UTF-8 characters");
    }
  }
  return j::to_text(queue);
}

std::string_view file_name(CodingApp app) {
  static constexpr auto names = json_choices(static_cast<const CodingApp*>(nullptr));
  return names[static_cast<std::size_t>(app)];
}

std::string_view display_name(CodingApp app) {
  switch (app) {
    case CodingApp::Claude: return "Claude";
    case CodingApp::OpenCode: return "OpenCode";
    case CodingApp::Codex: return "Codex";
  }
  return "";
}

}  // namespace app_lib::companion_core::coding_app_handoff_queue
