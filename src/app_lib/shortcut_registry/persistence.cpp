#include "app_lib/shortcut_registry/persistence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app_lib/hotkeys_windows/validation.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::shortcut_registry {

namespace j = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "app_lib::shortcut_registry";
constexpr std::string_view kPersistenceLog = "app_lib::shortcut_registry::persistence";
constexpr std::string_view kGiveUpPrefix = "Saved shortcuts could not be loaded. Reset to defaults to recover: ";
// A settings file larger than this is not a file the program wrote.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;


std::set<std::string> read_id_set(const j::Node& node) {
  std::vector<std::string> ids;
  j::read_value(node, ids);
  return {ids.begin(), ids.end()};
}

State read_state_node(const j::Node& node) {
  State out;
  if (node.kind() == j::Kind::array) {
    if (node.size() > 3) node.fail(j::invalid_length(node.size(), "fewer elements in array"));
    if (node.size() > 0) out.overrides = read_binding_map(node.element(0));
    if (node.size() > 1) out.disabled = read_id_set(node.element(1));
    if (node.size() > 2) out.needs_key = read_id_set(node.element(2));
    return out;
  }
  if (node.kind() != j::Kind::object) node.fail_type("struct State");
  bool seen[3] = {false, false, false};
  for (const auto& member : node.members()) {
    int index = member.key == "overrides" ? 0 : member.key == "disabled" ? 1 : member.key == "needsKey" ? 2 : -1;
    if (index < 0) continue;
    if (seen[index]) member.fail_key(j::duplicate_field(member.key));
    seen[index] = true;
    if (index == 0) out.overrides = read_binding_map(member.value);
    if (index == 1) out.disabled = read_id_set(member.value);
    if (index == 2) out.needs_key = read_id_set(member.value);
  }
  return out;
}

std::string pretty(const nlohmann::ordered_json& value) {
  // Only ids, key names and integers: nothing that the compact writer would spell otherwise.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json overrides_json(const std::map<std::string, Binding>& overrides) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, binding] : overrides) out[id] = write_binding(binding);
  return out;
}

std::string system_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Writes and flushes `path`; the error text of the failing step.
std::expected<void, std::string> write_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), system_error_text(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", path.string(), system_error_text(code)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(fmt::format("{}: {}", path.string(), system_error_text(code)));
  }
  ::close(fd);
  return {};
}

std::expected<void, std::string> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(fmt::format("{}: {}", to.string(), system_error_text(errno)));
  return {};
}

void give_up(const std::string& reason) {
  base::log::warn(kLog, "shortcuts: invalid saved bindings; using defaults: {}", reason);
  load_error().set(std::string(kGiveUpPrefix) + reason);
}

// Copies an unreadable state file aside, so that the next save cannot destroy what the user had.
void keep_bad_state(const fs::path& folder, std::string_view text) {
  if (auto kept = write_atomic(folder, kBadStateFile, text); !kept)
    base::log::warn(kPersistenceLog, "shortcuts: could not keep the unreadable {} aside: {}", kStateFile, kept.error());
}

std::mutex& app_mutex() {
  static std::mutex m;
  return m;
}
std::optional<shell::App>& app_slot() {
  static std::optional<shell::App> slot;
  return slot;
}

}  // namespace

std::expected<std::map<std::string, Binding>, std::string> read_overrides_text(std::string_view text) {
  return read_binding(text);
}

std::expected<State, std::string> read_state_text(std::string_view text) {
  return read_document(text, [](const j::Node& root) { return read_state_node(root); });
}

std::string write_overrides_text(const std::map<std::string, Binding>& overrides) {
  return pretty(overrides_json(overrides));
}

std::string write_state_text(const State& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!state.overrides.empty()) out["overrides"] = overrides_json(state.overrides);
  if (!state.disabled.empty()) out["disabled"] = state.disabled;
  if (!state.needs_key.empty()) out["needsKey"] = state.needs_key;
  return pretty(out);
}

std::expected<fs::path, std::string> data_dir(const shell::App& app) {
  return platform::known_folders().app_data_dir(app.config().identifier);
}

std::expected<std::optional<std::string>, std::string> read_optional_file(const fs::path& path) {
  auto read = base::fs::read_file(path, kMaxSettingsBytes);
  if (!read) {
    switch (read.error().kind) {
      case base::fs::ReadFailure::Kind::NotFound: return std::nullopt;
      case base::fs::ReadFailure::Kind::TooLarge:
        return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kMaxSettingsBytes));
      case base::fs::ReadFailure::Kind::Io: return std::unexpected(read.error().message);
    }
  }
  if (!base::text::is_valid_utf8(*read)) return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
  return std::optional<std::string>(std::move(*read));
}

std::expected<void, std::string> write_atomic(const fs::path& folder, std::string_view name, std::string_view bytes) {
  const fs::path target = folder / std::string(name);
  const fs::path temporary = folder / (std::string(name) + ".tmp");
  if (auto written = write_synced(temporary, bytes); !written) return written;
  return rename_over(temporary, target);
}

std::expected<void, std::string> write_settings(const fs::path& folder, const ShortcutStore& store) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));

  State state{{}, store.disabled, store.needs_key};
  std::map<std::string, Binding> overrides;
  for (const auto& [id, binding] : store.overrides) {
    if (id == kStateOverrideId) state.overrides.emplace(id, binding);
    else overrides.emplace(id, binding);
  }
  const fs::path state_path = folder / std::string(kStateFile);
  const fs::path overrides_path = folder / std::string(kOverridesFile);
  const fs::path state_tmp = folder / (std::string(kStateFile) + ".tmp");
  const fs::path overrides_tmp = folder / (std::string(kOverridesFile) + ".tmp");
  const fs::path state_old = folder / (std::string(kStateFile) + ".old");
  auto discard = [&](std::initializer_list<const fs::path*> paths) {
    for (const auto* p : paths) fs::remove(*p, ec);
  };

  // Both temporary files first: a full disk or a read-only folder changes nothing.
  if (auto written = write_synced(state_tmp, write_state_text(state)); !written) {
    discard({&state_tmp});
    return written;
  }
  if (auto written = write_synced(overrides_tmp, write_overrides_text(overrides)); !written) {
    discard({&state_tmp, &overrides_tmp});
    return written;
  }
  // The earlier state file stays reachable under a second name until both renames are done.
  fs::remove(state_old, ec);
  const bool had_state = fs::exists(state_path, ec);
  if (had_state && ::link(state_path.c_str(), state_old.c_str()) != 0) {
    // No hard links here: a copy keeps the earlier state file just as well.
    std::error_code copy_error;
    fs::copy_file(state_path, state_old, fs::copy_options::overwrite_existing, copy_error);
    if (copy_error) {
      discard({&state_tmp, &overrides_tmp, &state_old});
      return std::unexpected(fmt::format("{}: {}", state_old.string(), copy_error.message()));
    }
  }
  if (auto renamed = rename_over(state_tmp, state_path); !renamed) {
    discard({&state_tmp, &overrides_tmp, &state_old});
    return renamed;
  }
  if (auto renamed = rename_over(overrides_tmp, overrides_path); !renamed) {
    if (had_state) {
      if (::rename(state_old.c_str(), state_path.c_str()) != 0)
        base::log::warn(kPersistenceLog, "shortcuts: could not put the earlier {} back: {}", kStateFile,
                        system_error_text(errno));
    } else {
      fs::remove(state_path, ec);
    }
    discard({&overrides_tmp, &state_old});
    return renamed;
  }
  discard({&state_old});
  return {};
}

ShortcutStore StoreCell::get() const {
  std::shared_lock lock(mutex_);
  return store_;
}

void StoreCell::replace(ShortcutStore store) {
  std::unique_lock lock(mutex_);
  store_ = std::move(store);
}

StoreCell& store() {
  static StoreCell cell;
  return cell;
}

std::atomic<std::uint64_t>& store_revision() {
  static std::atomic<std::uint64_t> revision{0};
  return revision;
}

lib::SharedTextSlot& load_error() { return lib::saved_shortcuts_load_error(); }

void keep_app_handle(const shell::App& app) {
  std::lock_guard lock(app_mutex());
  if (!app_slot()) app_slot().emplace(app);
}

std::optional<shell::App> app_handle() {
  std::lock_guard lock(app_mutex());
  return app_slot();
}

void forget_app_handle() {
  std::lock_guard lock(app_mutex());
  app_slot().reset();
}

void load_store_from(const std::expected<fs::path, std::string>& folder) {
  if (!folder) return give_up(folder.error());
  auto overrides_text = read_optional_file(*folder / std::string(kOverridesFile));
  if (!overrides_text) return give_up(overrides_text.error());
  auto state_text = read_optional_file(*folder / std::string(kStateFile));
  if (!state_text) return give_up(state_text.error());

  std::map<std::string, Binding> overrides;
  if (*overrides_text) {
    auto read = read_overrides_text(**overrides_text);
    if (!read) return give_up(read.error());
    overrides = std::move(*read);
  }
  State state;
  if (*state_text) {
    if (auto read = read_state_text(**state_text)) {
      state = std::move(*read);
    } else {
      base::log::warn(kPersistenceLog, "shortcuts: unreadable {}; nothing is off: {}", kStateFile, read.error());
      keep_bad_state(*folder, **state_text);
    }
  }
  for (auto& [id, binding] : state.overrides) overrides.insert_or_assign(id, binding);
  ShortcutStore candidate{std::move(overrides), std::move(state.disabled), std::move(state.needs_key)};

  if (auto checked = hotkeys_windows::validate_binding(candidate); !checked) {
    const std::string reason = checked.error();
    const auto waiting =
        overrides_waiting_for_keys(hotkeys_windows_registered::active_bindings(candidate), candidate);
    if (waiting.empty()) return give_up(reason);
    candidate.disabled.insert(waiting.begin(), waiting.end());
    if (!hotkeys_windows::validate_binding(candidate)) return give_up(reason);
    base::log::info(kPersistenceLog, "shortcuts: saved bindings use the default keys of {}; they wait for keys",
                    fmt::join(waiting, ", "));
    candidate.needs_key.insert(waiting.begin(), waiting.end());
  }
  store().replace(std::move(candidate));
}

void load_store(const shell::App& app) {
  keep_app_handle(app);
  load_store_from(data_dir(app));
}

}  // namespace app_lib::shortcut_registry

namespace app_lib::hotkeys_windows {

std::optional<shortcut_registry::Binding> describe_binding(std::string_view id) {
  const auto current = shortcut_registry::store().get();
  if (current.disabled.contains(std::string(id))) return std::nullopt;
  const auto* definition = shortcut_registry::find_definition(id);
  if (!definition) return std::nullopt;
  return shortcut_registry::effective_binding(*definition, current);
}

std::vector<hotkeys_windows_registered::ActiveBinding> enabled_bindings() {
  return hotkeys_windows_registered::active_bindings(shortcut_registry::store().get());
}

}  // namespace app_lib::hotkeys_windows
