#include "app_lib/companion_core/cli_runner/codex_transport/control_delivery.hpp"

#include "base/async/clock.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_control_relay.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::control_delivery {

namespace asio = boost::asio;
namespace nc = native_children;

namespace {

constexpr const char* kResumeParentFirst = "Resume the original parent conversation before controlling this native agent";
constexpr const char* kAncestryMismatch = "Recovered native child ancestry does not match";

std::string text_of(const Value& request, const char* key) {
  if (!request.is_object()) return {};
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::shared_ptr<CodexShared> shared_of(const std::shared_ptr<RuntimeTransport>& transport) {
  auto* codex = dynamic_cast<CodexTransport*>(transport.get());
  return codex ? codex->shared() : nullptr;
}

// Discovery when the child is not known yet, then its registered parent must be `expected_parent`
// (any parent when empty).
asio::awaitable<std::expected<void, std::string>> known_under(std::shared_ptr<CodexShared> shared, std::string child,
                                                              std::string expected_parent) {
  if (!shared || !shared->native_children) co_return std::unexpected(std::string(kResumeParentFirst));
  if (!nc::is_known_child(*shared->native_children, child)) {
    auto passing = nc::discover_and_resume_children(shared->native_children, shared->writer, shared->next_request_id);
    auto pass = co_await std::move(passing);
    if (!pass) co_return std::unexpected(pass.error());
  }
  std::lock_guard lock(shared->native_children->children_mutex);
  const nc::NativeChildEntry* entry = nc::find_child(shared->native_children->children, child);
  if (!entry || (!expected_parent.empty() && entry->parent_native_id != expected_parent))
    co_return std::unexpected(std::string(kAncestryMismatch));
  co_return std::expected<void, std::string>{};
}

// known_under within the limit: a discovery pass may take many requests, each with its own wait.
asio::awaitable<std::expected<void, std::string>> known_within(std::shared_ptr<CodexShared> shared,
                                                               std::string child, std::string expected_parent) {
  if (!shared) co_return std::unexpected(std::string(kResumeParentFirst));
  base::async::Clock& clock = shared->clock ? *shared->clock : base::async::real_clock();
  auto checking = known_under(shared, std::move(child), std::move(expected_parent));
  auto timed = base::async::with_timeout(clock, kAncestryCheckLimit, std::move(checking));
  auto checked = co_await std::move(timed);
  if (!checked) co_return std::unexpected(std::string(kChildCheckTimedOut));
  co_return std::move(*checked);
}

std::optional<std::string> request_id_of(const Value& request) {
  if (auto id = text_of(request, "request_id"); !id.empty()) return id;
  return std::nullopt;
}

asio::awaitable<Outcome> deliver_to(std::shared_ptr<CodexShared> shared, Value request, std::string child,
                                    std::string action, std::optional<std::string> followup,
                                    std::vector<Value> images = {}, PrepareAttachments prepare = {}) {
  auto checking = known_within(shared, child, text_of(request, "child_parent_native_id"));
  if (auto known = co_await std::move(checking); !known) co_return std::unexpected(known.error());
  if (action == "pause") followup.reset();
  if (followup && !images.empty()) {
    if (!prepare) co_return std::unexpected(std::string(kNoAttachmentBuilder));
    auto preparing = prepare(*followup, std::move(images));
    auto content = co_await std::move(preparing);
    if (!content) co_return std::unexpected(content.error());
    auto delivering = native_control_relay::deliver_child_input(shared->native_children, shared->writer,
                                                                shared->next_request_id, std::move(child),
                                                                build_turn_input(*content), request_id_of(request));
    co_return co_await std::move(delivering);
  }
  auto delivering = native_control_relay::refuse_direct_child_input(shared->native_children, shared->writer,
                                                                     shared->next_request_id, std::move(child),
                                                                     std::move(followup), request_id_of(request));
  co_return co_await std::move(delivering);
}

}  // namespace

asio::awaitable<Outcome> deliver(std::shared_ptr<RuntimeTransport> transport, Value request, std::string child,
                                 std::string action, std::string prompt, std::vector<Value> images,
                                 PrepareAttachments prepare) {
  auto delivering = deliver_to(shared_of(transport), request, std::move(child), action, std::move(prompt),
                               std::move(images), std::move(prepare));
  co_return co_await std::move(delivering);
}

asio::awaitable<std::expected<void, std::string>> recover_child(std::shared_ptr<RuntimeTransport> transport,
                                                                std::string child, std::string child_parent) {
  auto checking = known_under(shared_of(transport), std::move(child), std::move(child_parent));
  co_return co_await std::move(checking);
}

asio::awaitable<Outcome> relay_codex_control(RuntimeRegistry& registry, Value request) {
  const std::string action = text_of(request, "action");
  if (action != "pause" && action != "resume" && action != "instruct")
    co_return std::unexpected(std::string("Unknown native control action"));
  if (text_of(request, "provider") != "codex")
    co_return std::unexpected(std::string("Native parent recovery is unavailable for this provider"));
  const std::string parent = text_of(request, "parent_native_id");
  std::shared_ptr<CodexShared> shared;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    for (auto& [key, entry] : table->entries) {
      auto* codex = dynamic_cast<CodexTransport*>(entry.transport.get());
      if (codex && !parent.empty() && entry.cli_session_id == parent && !entry.close) {
        shared = codex->shared();
        break;
      }
    }
  }
  std::optional<std::string> followup;
  if (action != "pause") followup = text_of(request, "instruction");
  auto delivering = deliver_to(std::move(shared), request, text_of(request, "native_id"), action, std::move(followup));
  co_return co_await std::move(delivering);
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport::control_delivery
