#pragma once
// The dictation history: the last three dictations, kept in "dictation-history.json" in the
// application's data folder (compact JSON array, newest first) with their images in
// "dictation-images" beside it. Every change is saved whole through a temporary sibling and
// announced with "dictation-anywhere-history-changed" after the lock is released.
//
// Threads: one ordinary mutex guards the loaded state and is held for a whole operation,
// file work included, so operations block their caller: call them from command handlers or the
// blocking pool, never directly on an asynchronous worker thread. The change notice runs on the
// calling thread after the mutex is released.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/dictation_anywhere/records.hpp"
#include "shell/app.hpp"

namespace app_lib::dictation_anywhere::history {

inline constexpr std::string_view kLogTarget = "app_lib::dictation_anywhere::history";
inline constexpr std::string_view kFileName = "dictation-history.json";
inline constexpr std::string_view kTempFileName = "dictation-history.json.tmp";
inline constexpr std::string_view kChangedEvent = "dictation-anywhere-history-changed";
inline constexpr std::size_t kMaxRecords = 3;
// A larger file is not read: it is treated as corrupt (three records are far smaller).
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kNoSuchRecord = "dictation history: no such record";
inline constexpr std::string_view kEncodeFailed = "dictation history: encode failed";
inline constexpr std::string_view kInvalidId = "dictation history: invalid record id";

// Where the history lives and whom to tell about a change.
struct Context {
  std::function<std::expected<std::filesystem::path, std::string>()> resolve_folder;
  std::function<void()> notify_changed;
};
// The application's data folder and its event to every window.
Context app_context(const shell::App& app);
std::expected<std::filesystem::path, std::string> app_data_folder(const shell::App& app);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// File work, for the history's own use and for tests.
std::vector<Record> load_history(const std::filesystem::path& data_folder);
std::expected<void, std::string> save_history(const std::filesystem::path& data_folder,
                                              const std::vector<Record>& records);
std::expected<void, std::string> erase_history(const std::filesystem::path& data_folder);

class History {
 public:
  std::expected<std::vector<Record>, std::string> list(const Context& ctx);
  std::expected<std::optional<Record>, std::string> get(const Context& ctx, std::string_view id);
  // The ids of pushed-out records that had images. A record whose id is no history id is refused.
  std::expected<std::vector<std::string>, std::string> add(const Context& ctx, Record record);
  std::expected<void, std::string> restart(const Context& ctx, std::string_view id, std::string raw,
                                           std::vector<std::string> prompt_names);
  std::expected<void, std::string> set_ai(const Context& ctx, std::string_view id, const AiUpdate& update);
  std::expected<void, std::string> set_delivery(const Context& ctx, std::string_view id, DeliveryState state,
                                                std::optional<std::string> code);
  // Applies `change` to a copy of the record and saves; the change's own error leaves all as it was.
  std::expected<void, std::string> update(const Context& ctx, std::string_view id,
                                          const std::function<std::expected<void, std::string>(Record&)>& change);
  std::expected<void, std::string> clear(const Context& ctx);
  // The loaded data folder (nothing before the first load).
  std::optional<std::filesystem::path> data_folder() const;

 private:
  struct State {
    std::filesystem::path data_folder;
    std::vector<Record> records;
  };
  std::expected<void, std::string> ensure_loaded(const Context& ctx);  // under mutex_

  mutable std::mutex mutex_;
  std::optional<State> state_;
};

// Logs "[dictation-anywhere] history not updated: <error>" when an update failed.
void warn_history_not_updated(const std::expected<void, std::string>& result);

// Blocking-pool wrappers of the images folder for the delivery routes.
void remove_dropped_images(const std::filesystem::path& data_folder, const std::vector<std::string>& ids);

}  // namespace app_lib::dictation_anywhere::history
