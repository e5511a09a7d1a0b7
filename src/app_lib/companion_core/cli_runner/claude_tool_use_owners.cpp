#include "app_lib/companion_core/cli_runner/claude_tool_use_owners.hpp"

#include "base/async/event.hpp"

namespace app_lib::companion_core::cli_runner {

std::uint64_t NativeWorkerSignal::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void NativeWorkerSignal::raise() {
  std::shared_ptr<base::async::Event> fired;
  {
    std::lock_guard lock(mutex_);
    ++version_;
    fired = std::move(event_);
  }
  if (fired) fired->set();
}

boost::asio::awaitable<void> NativeWorkerSignal::changed_since(std::uint64_t seen) {
  std::shared_ptr<base::async::Event> waiting;
  {
    std::lock_guard lock(mutex_);
    if (version_ != seen) co_return;
    if (!event_) event_ = std::make_shared<base::async::Event>();
    waiting = event_;
  }
  co_await waiting->wait();
}

NativeWorkerSignal& native_worker_signal() {
  static NativeWorkerSignal signal;
  return signal;
}

namespace {

struct OwnersEntry {
  std::deque<std::string> order;
  std::map<std::string, std::optional<std::string>> owners;
};

struct OwnersTable {
  std::mutex mutex;
  std::map<RuntimeKey, OwnersEntry> entries;
};

OwnersTable& owners_table() {
  static OwnersTable table;
  return table;
}

struct WorkersTable {
  std::mutex mutex;
  std::map<RuntimeKey, std::vector<claude_native_history::StoppedWorkerRecord>> entries;
};

WorkersTable& workers_table() {
  static WorkersTable table;
  return table;
}

const nlohmann::json* owners_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

namespace claude_tool_use_owners {

void open_runtime(const IdentityGeneration& runtime) {
  auto& table = owners_table();
  std::lock_guard lock(table.mutex);
  table.entries[runtime_key_of(runtime)] = OwnersEntry{};
}

void record_tool_uses(const IdentityGeneration& runtime, const nlohmann::json& line) {
  std::vector<const nlohmann::json*> blocks;
  const nlohmann::json* type = owners_member(line, "type");
  if (!type || !type->is_string()) return;
  if (*type == "stream_event") {
    const nlohmann::json* event = owners_member(line, "event");
    const nlohmann::json* etype = event ? owners_member(*event, "type") : nullptr;
    if (!etype || *etype != "content_block_start") return;
    if (const nlohmann::json* block = owners_member(*event, "content_block")) blocks.push_back(block);
  } else if (*type == "assistant") {
    const nlohmann::json* message = owners_member(line, "message");
    const nlohmann::json* content = message ? owners_member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return;
    for (const auto& block : *content) blocks.push_back(&block);
  } else {
    return;
  }
  std::optional<std::string> owner;
  if (const nlohmann::json* parent = owners_member(line, "parent_tool_use_id");
      parent && parent->is_string() && !parent->get_ref<const std::string&>().empty())
    owner = parent->get<std::string>();
  bool added = false;
  {
    auto& table = owners_table();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(runtime_key_of(runtime));
    if (it == table.entries.end()) return;
    OwnersEntry& entry = it->second;
    for (const auto* block : blocks) {
      const nlohmann::json* btype = owners_member(*block, "type");
      const nlohmann::json* id = owners_member(*block, "id");
      if (!btype || *btype != "tool_use" || !id || !id->is_string() || id->get_ref<const std::string&>().empty())
        continue;
      const auto& tool_use_id = id->get_ref<const std::string&>();
      if (entry.owners.contains(tool_use_id)) continue;
      if (entry.order.size() >= kMaxToolUses) {
        entry.owners.erase(entry.order.front());
        entry.order.pop_front();
      }
      entry.owners.emplace(tool_use_id, owner);
      entry.order.push_back(tool_use_id);
      added = true;
    }
  }
  if (added) native_worker_signal().raise();
}

void close_runtime(const IdentityGeneration& runtime) {
  {
    auto& table = owners_table();
    std::lock_guard lock(table.mutex);
    table.entries.erase(runtime_key_of(runtime));
  }
  native_worker_signal().raise();
}

std::optional<std::optional<std::string>> owner_of(const IdentityGeneration& runtime, const std::string& tool_use_id) {
  auto& table = owners_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(runtime_key_of(runtime));
  if (it == table.entries.end()) return std::nullopt;
  auto found = it->second.owners.find(tool_use_id);
  if (found == it->second.owners.end()) return std::nullopt;
  return found->second;
}

OwnerAnswer owner_snapshot(const IdentityGeneration& runtime, const std::string& tool_use_id) {
  std::optional<std::string> owner;
  {
    auto& table = owners_table();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(runtime_key_of(runtime));
    if (it == table.entries.end()) return {OwnerKind::Untracked, std::nullopt};
    auto found = it->second.owners.find(tool_use_id);
    if (found == it->second.owners.end()) return {OwnerKind::Pending, std::nullopt};
    if (!found->second) return {OwnerKind::MainAgent, std::nullopt};
    owner = found->second;
  }
  for (auto& record : active_native_workers::list(runtime))
    if (record.tool_use_id == owner) return {OwnerKind::Worker, std::move(record)};
  return {OwnerKind::Pending, std::nullopt};
}

}  // namespace claude_tool_use_owners

namespace active_native_workers {

std::vector<claude_native_history::StoppedWorkerRecord> list(const IdentityGeneration& runtime) {
  auto& table = workers_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(runtime_key_of(runtime));
  return it == table.entries.end() ? std::vector<claude_native_history::StoppedWorkerRecord>{} : it->second;
}

void store(const IdentityGeneration& runtime, std::vector<claude_native_history::StoppedWorkerRecord> records) {
  auto& table = workers_table();
  std::lock_guard lock(table.mutex);
  if (records.empty()) table.entries.erase(runtime_key_of(runtime));
  else table.entries[runtime_key_of(runtime)] = std::move(records);
}

void remove(const IdentityGeneration& runtime) {
  auto& table = workers_table();
  std::lock_guard lock(table.mutex);
  table.entries.erase(runtime_key_of(runtime));
}

}  // namespace active_native_workers

}  // namespace app_lib::companion_core::cli_runner
