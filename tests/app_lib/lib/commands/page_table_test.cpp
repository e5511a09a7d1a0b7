// Every registered command called once through the page socket, as a page outside the process
// would call it, with malformed arguments: each call gets exactly one answer line, and that line
// carries the frame's text for the first argument that fails.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "app_lib/lib/commands/command.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "base/json/read.hpp"
#include "peers/page_client.hpp"
#include "peers/temp_dir.hpp"
#include "shell/page_socket.hpp"

namespace {

using app_lib::lib::commands::CommandEntry;
using app_lib::lib::commands::command_table;
using app_lib::lib::commands::ParamInfo;
using app_lib::lib::commands::Source;
using nlohmann::json;

class PageTable : public testing::Test {
 protected:
  PageTable() {
    loop_ = std::thread([app = app_]() mutable { (void)app.run(); });
  }
  ~PageTable() override {
    page_.reset();
    app_.request_exit(0);
    loop_.join();
  }

  // The answer line of call `id`; a line that answers any other call fails the test (a second
  // answer of an earlier call), event lines are passed over.
  json answer_of(peers::PageClient& client, std::int64_t id) {
    for (;;) {
      json line = client.read_json();
      if (line.contains("event") && !line.contains("id")) continue;
      EXPECT_EQ(line.value("id", json()), json(id)) << "an answer for another call: " << line.dump().substr(0, 400);
      if (line.value("id", json()) == json(id)) return line;
    }
  }

  // The page socket served, and a client attached as "main".
  std::unique_ptr<peers::PageClient> attach_main() {
    std::filesystem::create_directory(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    auto started = shell::PageSocket::start(app_, dir_ / "run");
    if (!started) {
      ADD_FAILURE() << started.error();
      return nullptr;
    }
    page_ = std::move(*started);
    auto client = std::make_unique<peers::PageClient>(dir_ / "run" / std::string(shell::PageSocket::kSocketName));
    EXPECT_EQ(client->attach("main"), (json{{"attached", "main"}}));
    return client;
  }

  peers::TempDir dir_{"korvel-page-table"};
  shell::App app_ = command_test::make_app();
  std::thread loop_;
  std::unique_ptr<shell::PageSocket> page_;
};

// The arguments of a call that must fail on `target`: the arguments before it decode, it holds a
// value of the wrong type, the ones after it and an undeclared member hold a long text.
json malformed_args(const CommandEntry& entry, const ParamInfo& target, const std::string& long_text) {
  json args = json::object();
  bool before = true;
  for (const auto& p : entry.params) {
    if (p.source != Source::json) continue;
    if (&p == &target) {
      args[p.key] = p.wrong.front();
      before = false;
    } else {
      args[p.key] = before ? p.example : json(long_text);
    }
  }
  args["undeclaredMember"] = long_text;
  return args;
}

TEST_F(PageTable, EveryCommandWithArgumentsAnswersItsArgumentFailureOnce) {
  auto client = attach_main();
  ASSERT_TRUE(client);

  const std::string long_text(64 * 1024, 'x');
  std::int64_t id = 0;
  std::size_t driven = 0;
  for (const CommandEntry* entry : command_table().entries()) {
    // The argument made wrong: the first JSON argument that has a value of the wrong type.
    const ParamInfo* target = nullptr;
    for (const auto& p : entry->params)
      if (p.source == Source::json && !p.wrong.empty()) {
        target = &p;
        break;
      }
    if (target == nullptr) {
      for (const auto& p : entry->params)
        if (p.source == Source::json) ADD_FAILURE() << entry->name << " has no argument to malform";
      continue;
    }
    SCOPED_TRACE(entry->name);

    // What the frame answers: a managed state that this application lacks fails first, else the
    // wrong argument with the reader's message for its value.
    std::optional<std::string> expected;
    for (const auto& p : entry->params) {
      if (&p == target) break;
      if (p.source == Source::state && !(p.provide_state && p.provide_state(app_)) && !expected)
        expected = shell::state_not_managed_text(p.key, entry->name);
    }
    if (!expected) {
      const auto detail = target->reader_error(target->wrong.front());
      ASSERT_TRUE(detail.has_value()) << target->key << ": the wrong value reads";
      expected = base::json::invalid_args(target->key, entry->name, *detail);
    }

    client->send_json({{"id", ++id}, {"cmd", entry->name}, {"args", malformed_args(*entry, *target, long_text)}});
    const json line = answer_of(*client, id);
    EXPECT_EQ(line.size(), 2u) << line.dump().substr(0, 400);
    ASSERT_TRUE(line.contains("error")) << line.dump().substr(0, 400);
    EXPECT_EQ(line["error"], *expected);
    ++driven;
  }
  EXPECT_GT(driven, 0u);

  // A name the table does not know is the shell's; no earlier call answers again before it.
  client->send_json({{"id", ++id}, {"cmd", "no_such_command"}, {"args", json::array({1, 2})}});
  EXPECT_EQ(answer_of(*client, id)["error"], "Command no_such_command not found");
}

// A command without JSON arguments ignores whatever the page sends: it runs. Those that need a
// managed state are called here in an application that manages none, so each answers the frame's
// text for its first state, once, and does nothing; the others' work (starting programs, dialogs,
// the network, the account's files) is their own tests'.
TEST_F(PageTable, CommandsWithoutArgumentsAnswerAMissingStateOnce) {
  auto client = attach_main();
  ASSERT_TRUE(client);
  std::int64_t id = 0;
  std::size_t driven = 0;
  for (const CommandEntry* entry : command_table().entries()) {
    const ParamInfo* state = nullptr;
    bool json_args = false;
    for (const auto& p : entry->params) {
      json_args = json_args || p.source == Source::json;
      if (p.source == Source::state && !state) state = &p;
    }
    if (json_args || !state) continue;
    SCOPED_TRACE(entry->name);
    client->send_json({{"id", ++id}, {"cmd", entry->name}, {"args", std::string(64 * 1024, '[')}});
    const json line = answer_of(*client, id);
    EXPECT_EQ(line.size(), 2u) << line.dump().substr(0, 400);
    EXPECT_EQ(line.value("error", json()), shell::state_not_managed_text(state->key, entry->name));
    ++driven;
  }
  EXPECT_GT(driven, 0u);
  client->send_json({{"id", ++id}, {"cmd", "no_such_command"}, {"args", json::object()}});
  EXPECT_EQ(answer_of(*client, id)["error"], "Command no_such_command not found");
}

}  // namespace
