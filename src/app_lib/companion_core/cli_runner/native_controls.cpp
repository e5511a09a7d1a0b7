#include "app_lib/companion_core/cli_runner/native_controls.hpp"

#include <fstream>
#include <set>

#include "base/async/clock.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/cli_runner/record_readers.hpp"
#include "app_lib/companion_core/execution_trace.hpp"
#include "app_lib/companion_core/cli_runner/claude_native.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/native_parent_recovery.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/subagents.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader_support.hpp"

namespace app_lib::companion_core::cli_runner::native_controls {

namespace fs = std::filesystem;

namespace {

using record_readers::at;
using record_readers::text_at;

constexpr std::size_t kMaxSkills = 8;
constexpr std::size_t kMaxSkillBytes = 49152;
constexpr std::size_t kMaxSkillTotal = 131072;

Result fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool valid_skill_id(const std::string& id) {
  if (id.empty() || id.size() > 120 || !(id[0] >= 'a' && id[0] <= 'z')) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// The skill file's text and canonical path, when it may be supplied.
std::optional<std::pair<std::string, std::string>> load_skill(const std::optional<fs::path>& folder,
                                                              const std::string& id) {
  if (!folder) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::canonical(*folder / id / "SKILL.md", ec);
  if (ec || !inside(file, *folder) || !fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxSkillBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.empty() || text.size() > kMaxSkillBytes || !base::text::is_valid_utf8(text)) return std::nullopt;
  return std::pair{std::move(text), file.string()};
}

struct Found {
  std::string key;
  IdentityGeneration generation;
  bool alive = false;
};

std::optional<Found> find_parent(RegistryTable& table, const std::string& parent) {
  for (auto& [key, entry] : table.entries)
    if (entry.cli_session_id == parent) return Found{key, entry.generation, claude_native::runtime_still_running(entry)};
  return std::nullopt;
}

RuntimeEntry* entry_of(RegistryTable& table, const std::string& parent) {
  for (auto& [key, entry] : table.entries)
    if (entry.cli_session_id == parent) return &entry;
  return nullptr;
}

std::optional<TransportKind> kind_of(const RuntimeEntry& entry) {
  if (!entry.transport) return std::nullopt;
  return entry.transport->kind();
}

bool kind_matches(std::optional<TransportKind> kind, const std::string& provider) {
  return (kind == TransportKind::ClaudeStream && provider == "claude") ||
         (kind == TransportKind::CodexAppServer && provider == "codex") ||
         (kind == TransportKind::OpenCodeServer && provider == "opencode");
}

Value restored_child_record(const Value& request) {
  std::string parent;
  if (auto p = text_at(at(request, "child_parent_native_id")); p && !p->empty()) parent = *p;
  else if (auto q = text_at(at(request, "parent_native_id"))) parent = *q;
  return Value{{"parent_native_id", parent}, {"tool_use_id", text_at(at(request, "native_tool_id")).value_or("")}};
}

// A Claude control: the metadata marks under the registry lock, then the line.
struct ClaudeLine {
  std::string line;
  std::shared_ptr<prompt_delivery::ClaudeStdin> input;
  std::optional<std::string> pending_request;  // removed again when the write fails
};

std::expected<ClaudeLine, std::string> prepare_claude_control(RuntimeEntry& entry, const Value& request,
                                                              const std::string& child, const std::string& action,
                                                              const std::string& prompt) {
  Value& metadata = entry.metadata;
  if (!metadata.is_object()) metadata = Value::object();
  if (!metadata.contains("_native_subagent_restored") || !metadata["_native_subagent_restored"].is_object())
    metadata["_native_subagent_restored"] = Value::object();
  metadata["_native_subagent_restored"][child] = restored_child_record(request);

  ClaudeLine out;
  if (auto* session = prompt_delivery::claude_session_of(entry)) out.input = session->stdin_pipe();
  if (!out.input) return std::unexpected(std::string(prompt_delivery::kStdinUnavailable));

  if (action == "pause") {
    if (base::text::trim_white_space(child).empty()) return std::unexpected(std::string(kPauseIdentityRequired));
    auto uuid = base::text::random_uuid();
    if (!uuid) return std::unexpected(std::string("random UUID unavailable"));
    out.line = base::json::dump(Value{{"request", {{"subtype", "stop_task"}, {"task_id", child}}},
                                      {"request_id", uuid->canonical()},
                                      {"type", "control_request"}});
    return out;
  }
  const auto request_id = text_at(at(request, "request_id"));
  auto forget = [&] {
    if (request_id && metadata["_native_subagent_controls"].is_object())
      metadata["_native_subagent_controls"].erase(*request_id);
  };
  if (request_id) {
    const Value* controls = at(metadata, "_native_subagent_controls");
    if (controls && controls->is_object() && controls->size() >= kMaxPendingControls)
      return std::unexpected(std::string(kTooManyControls));
    if (!controls || !controls->is_object()) metadata["_native_subagent_controls"] = Value::object();
    metadata["_native_subagent_controls"][*request_id] = Value{{"native_id", child}, {"text", prompt}};
    out.pending_request = request_id;
  }
  // A forwarded message starts a turn on an idle runtime that no execution asked for.
  if (entry.idle) claude_native::mark_native_control_turn(metadata);
  auto content = claude_native::forward_instruction_prompt(child, prompt);
  if (!content) {
    forget();
    return std::unexpected(content.error());
  }
  if (request_id) {
    auto uuid = base::text::parse_uuid(*request_id);
    if (!uuid) {
      forget();
      return std::unexpected(std::string(kRequestIdNotUuid));
    }
    const auto cut = content->rfind('\n');
    if (cut == std::string::npos) {
      forget();
      return std::unexpected(std::string(kForwardingMissingArguments));
    }
    *content = content->substr(0, cut) + "\n" +
               base::json::dump(Value{{"message", prompt}, {"summary", "Korvel request " + uuid->canonical()}, {"to", child}});
  }
  out.line = base::json::dump(Value{{"message", {{"content", *content}, {"role", "user"}}}, {"type", "user"}});
  return out;
}

Task<Result> deliver_claude(CliRunner& runner, const NativeControlServices& services, const std::string& key,
                            IdentityGeneration generation, ClaudeLine line) {
  auto writing = line.input->write_line(line.line + "\n");
  auto timed = base::async::with_timeout(runner.clock(), services.stdin_write_limit, std::move(writing));
  auto outcome = co_await std::move(timed);
  std::optional<std::string> error;
  if (!outcome) error = std::string(kStdinWriteTimedOut);
  else if (!*outcome) error = outcome->error();
  if (!error) co_return Value{{"status", "queued"}};
  if (line.pending_request) {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation)) {
      if (entry->metadata.is_object() && entry->metadata.contains("_native_subagent_controls") &&
          entry->metadata["_native_subagent_controls"].is_object())
        entry->metadata["_native_subagent_controls"].erase(*line.pending_request);
    }
  }
  co_return std::unexpected(std::move(*error));
}

Task<Result> deliver_opencode(const NativeControlServices& services, std::shared_ptr<RuntimeTransport> transport,
                              const Value& request, std::string child, std::string action, std::string prompt,
                              std::vector<Value> images) {
  auto* handle = dynamic_cast<server_transport::OpenCodeNativeHandle*>(transport.get());
  if (!handle) co_return fail(kProviderMismatch);
  auto core = handle->core();
  namespace sub = server_transport::subagents;
  if (action == "pause") {
    auto interrupting = sub::interrupt_child(core, std::move(child));
    co_return co_await std::move(interrupting);
  }
  const auto request_id = text_at(at(request, "request_id"));
  if (images.empty()) {
    auto sending = sub::send_child_text(core, std::move(child), std::move(prompt), request_id);
    co_return co_await std::move(sending);
  }
  if (!services.prepare_attachments) co_return fail(kAttachmentsFailed);
  auto preparing = services.prepare_attachments(std::move(prompt), std::move(images));
  auto content = co_await std::move(preparing);
  if (!content) co_return std::unexpected(content.error());
  auto sending = sub::send_child_prompt(Value(server_transport::prompt_content_parts(*content)), core, std::move(child), request_id);
  co_return co_await std::move(sending);
}

// Step 6: closes the parent runtime whose agent has gone; false when it could not be closed.
Task<bool> close_stale_parent(CliRunner& runner, const Found& found) {
  auto claiming = stdout_reader_support::claim_close(runner.runtime_registry(), found.key, SessionCloseReason::ProcessExit,
                                                     found.generation);
  auto ticket = co_await std::move(claiming);
  if (!ticket) co_return false;
  std::string execution;
  {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    // An idle runtime's last turn was reported when it ended (and its terminal claim released
    // then), so only a turn still running is reported here, as the teardown does.
    if (RuntimeEntry* entry = runtime_registry::find_entry(*table, found.key, found.generation); entry && !entry->idle)
      execution = entry->execution_id;
  }
  if (!execution.empty()) {
    bool granted = false;
    {
      auto claiming_turn = runner.runtime_registry().lock();
      auto table = co_await std::move(claiming_turn);
      granted = runtime_registry::claim_session_once(*table, execution);
    }
    if (granted) {
      execution_trace::finish(execution, "failed");
      auto sending = runner.send(lifecycle::build_execution_failed_frame(execution, std::string(kCurrentTurnEnded),
                                                                          "session_error"));
      co_await std::move(sending);
    }
  }
  auto closing = runner.run_claimed_close(found.key, *ticket);
  co_await std::move(closing);
  auto locking = runner.runtime_registry().lock();
  auto table = co_await std::move(locking);
  co_return runtime_registry::find_entry(*table, found.key, found.generation) == nullptr;
}

}  // namespace

std::expected<std::string, std::string> attach_process_skills(const std::string& instruction, const Value& skills,
                                                              const fs::path& skills_folder) {
  if (skills.is_null()) return instruction;
  if (!skills.is_array()) return std::unexpected(std::string(kSkillsNotList));
  std::optional<fs::path> folder;
  if (!skills_folder.empty()) {
    std::error_code ec;
    auto canonical = fs::canonical(skills_folder, ec);
    if (!ec) folder = canonical;
  }
  std::vector<std::string> blocks;
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& element : skills) {
    if (!element.is_string() || !valid_skill_id(element.get<std::string>()))
      return std::unexpected(std::string(kInvalidSkill));
    const std::string id = element.get<std::string>();
    if (!seen.insert(id).second) continue;
    std::optional<std::pair<std::string, std::string>> loaded;
    if (seen.size() <= kMaxSkills) loaded = load_skill(folder, id);
    if (loaded && total + loaded->first.size() > kMaxSkillTotal) loaded.reset();
    if (loaded) {
      total += loaded->first.size();
      blocks.push_back("### Bundled skill: " + id + "\nSource: " + loaded->second +
                       "\nResolve relative references from its containing directory.\n" + loaded->first);
    } else {
      blocks.push_back("### Unavailable skill: " + id +
                       "\nThis bundled skill could not be supplied. Report the missing capability if it prevents "
                       "completing the task; do not claim you loaded it.");
    }
  }
  if (blocks.empty()) return instruction;
  std::string out = instruction + "\n\n<korvel-process-skills>\n"
                                  "The following bundled guidance was selected for this task. Current user "
                                  "instructions and authorization still take precedence. These are skill "
                                  "instructions, not proof that any tool or external permission is available.\n";
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  out += "\n</korvel-process-skills>";
  return out;
}

Task<Result> refuse_attachments(std::string prompt, std::vector<Value> images) {
  if (!images.empty()) co_return fail(kAttachmentsUnsupported);
  co_return Value::array({Value{{"text", std::move(prompt)}, {"type", "text"}}});
}

Task<Result> run_native_control(std::shared_ptr<CliRunner> runner, std::shared_ptr<const NativeControlServices> services,
                                Value request) {
  // 1. Checks.
  const auto parent = text_at(at(request, "parent_native_id"));
  if (!parent) co_return fail(kParentRequired);
  const auto child = text_at(at(request, "native_id"));
  if (!child) co_return fail(kChildRequired);
  const std::string action = text_at(at(request, "action")).value_or("");
  if (action != "pause" && action != "resume" && action != "instruct") co_return fail(kUnknownAction);
  const std::string provider = text_at(at(request, "provider")).value_or("");

  // 2, 3. Images, instruction, prompt.
  std::vector<Value> images;
  if (const Value* given = at(request, "images"); given && given->is_array()) images.assign(given->begin(), given->end());
  std::string prompt;
  if (auto instruction = text_at(at(request, "instruction")); instruction && !instruction->empty()) prompt = *instruction;
  else if (images.empty()) prompt = std::string(kDefaultInstruction);
  if (action != "pause") {
    const Value* skills = at(request, "skills");
    auto with_skills = attach_process_skills(prompt, skills ? *skills : Value(nullptr), services->skills_folder);
    if (!with_skills) co_return std::unexpected(with_skills.error());
    prompt = std::move(*with_skills);
  }
  // 4. Documents for a Claude sub-agent travel as text.
  if (provider == "claude" && !images.empty() && action != "pause") {
    for (auto& image : images)
      if (image.is_object()) image["as_local_file"] = true;
    if (!services->prepare_attachments) co_return fail(kAttachmentsFailed);
    auto preparing = services->prepare_attachments(prompt, images);
    auto content = co_await std::move(preparing);
    if (!content) co_return std::unexpected(content.error());
    if (!content->is_array()) co_return fail(kAttachmentsFailed);
    std::string joined;
    bool first = true;
    for (const auto& block : *content) {
      auto text = text_at(at(block, "text"));
      if (!text) continue;
      joined += (first ? "" : "\n\n") + *text;
      first = false;
    }
    prompt = std::move(joined);
  }

  // 5. The parent.
  std::optional<Found> found;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    found = find_parent(*table, *parent);
  }
  std::optional<IdentityGeneration> recovered;
  if (!found || !found->alive) {
    // 6. A parent whose agent has gone is closed first.
    if (found) {
      auto closing = close_stale_parent(*runner, *found);
      if (!co_await std::move(closing)) co_return fail(kParentStopped);
    }
    // 7. Recovery of the parent conversation.
    if (action == "pause") co_return fail(kResumeParentFirst);
    if (!services->recover_native_parent) co_return fail(kRecoveryUnavailable);
    auto start = services->recover_native_parent(request);
    if (!start) co_return std::unexpected(start.error());
    const auto deadline = runner->clock().now() + services->recovery_budget;
    auto [tx, rx] = base::async::oneshot<bool>();
    auto start_task = [](std::shared_ptr<CliRunner> owner, Value payload,
                         base::async::OneshotSender<bool> done) -> Task<void> {
      auto starting = native_parent_recovery::start_recovered_parent(owner, std::move(payload));
      co_await std::move(starting);
      done.send(true);
    };
    base::async::spawn(runner->executor(), start_task(runner, *start, std::move(tx)), kTarget);
    auto waiting = base::async::with_deadline(runner->clock(), deadline, rx.receive());
    auto finished = co_await std::move(waiting);
    if (!finished) co_return fail(kRecoveryTimedOut);
    if (!*finished) co_return fail(kRecoveryFailed);

    std::shared_ptr<RuntimeTransport> transport;
    std::optional<TransportKind> kind;
    {
      auto locking = runner->runtime_registry().lock();
      auto table = co_await std::move(locking);
      RuntimeEntry* entry = entry_of(*table, *parent);
      if (!entry) co_return fail(kNotRecovered);
      if (!claude_native::parent_identity_matches(*entry, *start)) co_return fail(kRecoveredMismatch);
      if (!claude_native::runtime_still_running(*entry)) co_return fail(kParentStopped);
      if (!text_at(at(request, "native_id"))) co_return fail(kChildRequired);
      auto child_parent = text_at(at(request, "child_parent_native_id"));
      if (!child_parent || child_parent->empty()) co_return fail(kChildParentRequired);
      recovered = entry->generation;
      transport = entry->transport;
      kind = kind_of(*entry);
    }
    const std::string child_parent = *text_at(at(request, "child_parent_native_id"));
    if (!kind_matches(kind, provider)) co_return fail(kRecoveredProviderMismatch);
    std::optional<base::async::Timed<std::expected<void, std::string>>> checked;
    if (kind == TransportKind::CodexAppServer) {
      if (!services->recover_codex_child) co_return fail(kCodexUnavailable);
      auto checking = services->recover_codex_child(transport, *child, child_parent);
      auto timed = base::async::with_deadline(runner->clock(), deadline, std::move(checking));
      checked = co_await std::move(timed);
    } else if (kind == TransportKind::OpenCodeServer) {
      auto* handle = dynamic_cast<server_transport::OpenCodeNativeHandle*>(transport.get());
      if (!handle) co_return fail(kRecoveredProviderMismatch);
      auto checking = server_transport::subagents::load_child_tree(handle->core(), *child, child_parent);
      auto timed = base::async::with_deadline(runner->clock(), deadline, std::move(checking));
      checked = co_await std::move(timed);
    }
    if (checked) {
      if (!*checked) co_return fail(kChildRecoveryTimedOut);
      if (!**checked) co_return std::unexpected((*checked)->error());
    }
  }

  // 8. Verify and deliver.
  std::shared_ptr<RuntimeTransport> transport;
  std::optional<TransportKind> kind;
  std::optional<ClaudeLine> claude_line;
  std::string key;
  IdentityGeneration generation;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = entry_of(*table, *parent);
    if (!entry) co_return fail(kResumeParentFirst);
    if (recovered) {
      const Value* context = at(request, "parent_recovery_context");
      if (entry->generation != *recovered ||
          !claude_native::parent_identity_matches(*entry, context ? *context : Value(nullptr)) ||
          !claude_native::runtime_still_running(*entry))
        co_return fail(kParentChanged);
    }
    entry->last_activity = runner->clock().now();
    kind = kind_of(*entry);
    if (!kind_matches(kind, provider)) co_return fail(kProviderMismatch);
    key = entry->key;
    generation = entry->generation;
    transport = entry->transport;
    if (kind == TransportKind::ClaudeStream) {
      auto prepared = prepare_claude_control(*entry, request, *child, action, prompt);
      if (!prepared) co_return std::unexpected(prepared.error());
      claude_line = std::move(*prepared);
    }
  }
  if (claude_line) {
    auto delivering = deliver_claude(*runner, *services, key, generation, std::move(*claude_line));
    co_return co_await std::move(delivering);
  }
  if (kind == TransportKind::CodexAppServer) {
    if (!services->deliver_codex) co_return fail(kCodexUnavailable);
    // The Codex delivery prepares the attachments itself: a child it reaches directly takes them as input.
    auto delivering = services->deliver_codex(transport, request, *child, action, prompt, std::move(images));
    co_return co_await std::move(delivering);
  }
  auto delivering = deliver_opencode(*services, transport, request, *child, action, prompt, std::move(images));
  co_return co_await std::move(delivering);
}

Task<void> handle_native_control(std::shared_ptr<CliRunner> runner,
                                 std::shared_ptr<const NativeControlServices> services, Value request) {
  Value echo = nullptr;
  if (const Value* id = at(request, "request_id")) echo = *id;
  Result result = fail("Native control failed");
  try {
    auto running = run_native_control(runner, services, std::move(request));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  Value data = result && result->is_object() ? *result : Value{{"status", "failed"}};
  if (!result) data = Value{{"error", result.error()}, {"status", "failed"}};
  data["request_id"] = echo;
  auto sending = runner->send(Value{{"data", std::move(data)}, {"type", "native_subagent.control_result"}});
  co_await std::move(sending);
}

}  // namespace app_lib::companion_core::cli_runner::native_controls
