#pragma once
// The shared update state and the update offer shown to the web UI. A command that keeps a
// result reads the state's generation before its network work and keeps the result only when
// the generation has not moved meanwhile (it moves each time the Preview choice changes and the
// state is cleared), so late work from before a change is never kept.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/fwd.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::desktop_update {

// An update as the updater reports it: its version text, release notes and the raw JSON of the
// update manifest.
struct Update {
  std::string version;
  std::optional<std::string> body;
  base::json::Value raw_json;
  bool operator==(const Update&) const = default;
};

// The offer of one update.
struct DesktopUpdateInfo {
  std::string version;
  std::optional<std::string> body;
  bool critical = false;
  bool operator==(const DesktopUpdateInfo&) const = default;
};

// True only when the manifest's top level has "critical" with the JSON value true.
bool manifest_is_critical(const base::json::Value& raw_json);
// The offer built from an update (which is left unchanged).
DesktopUpdateInfo update_info(const Update& update);

base::json::Ordered to_json(const DesktopUpdateInfo& info);
// {"version", "body" (null when absent), "critical"}, or the text null without an offer.
std::string update_info_payload(const std::optional<DesktopUpdateInfo>& info);

inline constexpr std::string_view kPreviewChangedText = "The Preview version changed. Check again.";

// Managed state: the update a check found, the update that is ready to install with its package
// bytes, and the generation, raised by each clearing.
class DesktopUpdate {
 public:
  using Downloaded = std::pair<Update, std::vector<std::uint8_t>>;

  std::uint64_t generation() const;
  // Empties both slots and raises the generation by 1.
  void clear();
  // Takes the offered update out (the slot is empty afterwards), with the generation read in the
  // same locked step.
  std::pair<std::optional<Update>, std::uint64_t> take_offered();
  std::optional<Downloaded> take_downloaded();
  // A check that found nothing empties the offer, unless the state was cleared since.
  void drop_offered(std::uint64_t seen_generation);

  // Copies, for inspection.
  std::optional<Update> offered() const;
  std::optional<Downloaded> downloaded() const;

 private:
  friend void keep_offered_update(DesktopUpdate&, std::uint64_t, Update);
  friend std::expected<void, std::string> check_preview_unchanged(DesktopUpdate&, std::uint64_t, Update,
                                                                  std::vector<std::uint8_t>);
  mutable std::mutex mutex_;
  std::optional<Update> offered_;
  std::optional<Downloaded> downloaded_;
  std::uint64_t generation_ = 0;
};

// Keeps a checked update as the offer when the generation still equals `seen_generation`;
// otherwise drops it silently.
void keep_offered_update(DesktopUpdate& state, std::uint64_t seen_generation, Update update);

// Keeps a downloaded update and its bytes when the generation still equals `seen_generation`;
// otherwise drops them and fails with "The Preview version changed. Check again.".
std::expected<void, std::string> check_preview_unchanged(DesktopUpdate& state, std::uint64_t seen_generation,
                                                         Update update, std::vector<std::uint8_t> bytes);

}  // namespace app_lib::desktop_update
