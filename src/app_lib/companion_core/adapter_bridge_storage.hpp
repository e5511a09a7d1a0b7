#pragma once
// Runtime storage. Every agent runtime keeps its files in a folder of its own:
//   runtime state folder / adapter type / runtime storage key (canonical UUID text)
// and every prepared run adds a few things of its own: the identity binding in that folder, an
// agent token, the bridge's tool-server configuration file and the bridge's run folder.
//
// - release_runtime_storage gives back what one prepared run added; it never touches the
//   runtime's folder itself.
// - purge_runtime_storage deletes a runtime's whole folder; with `refuse_when_bound` it leaves a
//   folder alone while it still holds an identity file.
//
// All file work runs on the blocking pool of the asynchronous runtime and never follows a link:
// a link in place of a folder is removed as a link, never entered.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/text/uuid.hpp"
#include "platform/host.hpp"

namespace app_lib::companion_core::adapter_bridge {
struct CompanionResources;
struct PreparedExecution;
struct PreparedRun;
}  // namespace app_lib::companion_core::adapter_bridge

namespace app_lib::companion_core::adapter_bridge_storage {

// The identity file whose presence marks a runtime folder as still bound to a run.
inline constexpr std::string_view kIdentityFileName = ".korvel-execution-identity.json";

// Failure texts of the purge ("{}" is the system's error).
inline constexpr std::string_view kAdapterTypeInvalid = "runtime adapter type is invalid";
inline constexpr std::string_view kRootUnavailable = "runtime storage root is unavailable";
inline constexpr std::string_view kNotRealDirectory = "runtime storage target is not a real directory";
inline constexpr std::string_view kStillActive = "runtime storage is still active";
inline constexpr std::string_view kInspectStorage = "inspect runtime storage: {}";
inline constexpr std::string_view kInspectIdentity = "inspect runtime identity: {}";
inline constexpr std::string_view kRemoveStorage = "remove runtime storage: {}";
// What a step reports when its task on the blocking pool failed instead of answering.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// The runtime state folder, under which every runtime folder lies: KORVEL_RUNTIME_STATE_DIR
// when it is set and not empty, else the user's home folder (HOME; USERPROFILE names the same
// folder on this host) with ".korvel-companion" and "runtime-sessions" below it; none when no
// folder can be determined. The first form reads the process environment.
std::optional<std::filesystem::path> runtime_state_dir();
std::optional<std::filesystem::path> runtime_state_dir(const platform::host::Env& env);

// The folder of one runtime: root / adapter type / the key's canonical text.
std::filesystem::path runtime_storage_dir(const std::filesystem::path& root, std::string_view adapter_type,
                                          const base::text::Uuid& key);

// Deletes the runtime folder of `adapter_type` and `key` under the runtime state folder, in this
// order, stopping at the first failure with its text:
//   adapter type against the storage-key rule      -> "runtime adapter type is invalid" (no disk access)
//   no runtime state folder                        -> "runtime storage root is unavailable"
//   the folder does not exist                      -> success, nothing removed
//   it cannot be inspected                         -> "inspect runtime storage: {}"
//   it is a link or anything but a folder          -> "runtime storage target is not a real directory"
//   refuse_when_bound and the identity file exists (whatever it is)
//                                                  -> "runtime storage is still active"
//   the identity file cannot be inspected          -> "inspect runtime identity: {}"
//   removal fails                                  -> "remove runtime storage: {}" (what was
//                                                     removed before stays removed)
// A step whose blocking task fails ends with its text filled with "background task failed".
// Nothing is logged; callers report the text.
boost::asio::awaitable<std::expected<void, std::string>> purge_runtime_storage(std::string adapter_type,
                                                                               base::text::Uuid key,
                                                                               bool refuse_when_bound);
// The same under a given runtime state folder (none: unavailable).
boost::asio::awaitable<std::expected<void, std::string>> purge_runtime_storage_in(
    std::optional<std::filesystem::path> root, std::string adapter_type, base::text::Uuid key,
    bool refuse_when_bound);

// What one prepared run added besides its identity binding.
struct PreparedRunStorage {
  std::optional<std::string> agent_token_id;   // the agent token minted for the run
  std::optional<std::string> mcp_config_path;  // the bridge's tool-server configuration file
  std::optional<std::string> run_dir;          // the bridge's run folder
};

// The two steps of a release that belong to other parts of the companion: undoing the run's
// identity binding (removes the identity file only while it is bound to this run; runs on the
// calling task) and starting the revocation of its agent token in the background (returns at
// once). Both are required: an empty one throws std::invalid_argument where the steps are built,
// so a caller can never release a run while silently skipping its identity or its token.
class ReleaseSteps {
 public:
  ReleaseSteps(std::function<void()> unbind_identity,
               std::function<void(const std::string& token_id)> revoke_token_in_background);
  // The companion's own steps for one prepared run: execution_identity's unbinding with the run's
  // `env` and `context`, and the revocation through the resources' agent-token service.
  static ReleaseSteps for_run(const adapter_bridge::CompanionResources& resources,
                              const adapter_bridge::PreparedExecution& prepared);

  const std::function<void()>& unbind_identity() const { return unbind_identity_; }
  const std::function<void(const std::string&)>& revoke_token_in_background() const { return revoke_; }

 private:
  std::function<void()> unbind_identity_;
  std::function<void(const std::string&)> revoke_;
};

// Gives back what one prepared run added, in this order: unbinds its identity, starts the
// revocation of its agent token (when it has one), removes its configuration file, then removes
// its run folder with everything in it (each removal on the blocking pool, awaited). Every
// failure is dropped; the remaining steps still run and the release always completes.
//
// The configuration file and the run folder are named by the bridge, so they are removed only
// when they lie strictly below the runtime state folder (`root`; KORVEL_RUNTIME_STATE_DIR or the
// default, see runtime_state_dir) and are reached from it without a link on the way; any other
// path is left in place and logged as a warning.
boost::asio::awaitable<void> release_runtime_storage(ReleaseSteps steps, PreparedRunStorage run);
boost::asio::awaitable<void> release_runtime_storage_in(std::optional<std::filesystem::path> root,
                                                        ReleaseSteps steps, PreparedRunStorage run);
// The release of a prepared run with the companion's own steps (ReleaseSteps::for_run).
boost::asio::awaitable<void> release_runtime_storage(const adapter_bridge::CompanionResources& resources,
                                                     const adapter_bridge::PreparedRun& run);

}  // namespace app_lib::companion_core::adapter_bridge_storage
