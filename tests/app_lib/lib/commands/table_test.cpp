// Every row of the program's command table against the web UI's command protocol, and the
// decoding of every row's arguments.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/read.hpp"
#include "app_lib/lib/commands/command.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"

namespace {

using app_lib::lib::commands::CommandEntry;
using app_lib::lib::commands::command_table;
using app_lib::lib::commands::mode_name;
using app_lib::lib::commands::ParamInfo;
using app_lib::lib::commands::Source;
using nlohmann::json;

struct ProtocolArg {
  const char* key;
  const char* type;
  bool optional;
};
struct ProtocolCommand {
  const char* name;
  const char* mode;
  bool calling_window;
  std::vector<ProtocolArg> args;
};

const std::vector<ProtocolCommand>& protocol() {
  static const std::vector<ProtocolCommand> rows = {
#include "app_lib/lib/commands/protocol_table.inc"
  };
  return rows;
}

// Commands whose own description answers them from a task although the protocol lists them as
// synchronous.
const std::set<std::string> kAsyncByDescription = {"onboarding_terminal_release_active", "korvel_dictation_models",
                                                   "list_voice_input_devices", "default_browser_id",
                                                   "user_input_idle"};

// Commands whose own description reads JSON arguments that the protocol's list leaves out.
const std::map<std::string, std::vector<ProtocolArg>> kArgsByDescription = {
    {"dbg_log", {{"msg", "string", false}}},
    {"dictation_vocabulary_learned_context",
     {{"text", "string", false}, {"from", "unsigned 64-bit integer", false}, {"to", "unsigned 64-bit integer", false}}},
};

const ProtocolCommand* protocol_row(std::string_view name) {
  static const std::vector<ProtocolCommand> corrected = [] {
    std::vector<ProtocolCommand> rows = protocol();
    for (auto& row : rows)
      if (auto it = kArgsByDescription.find(row.name); it != kArgsByDescription.end()) row.args = it->second;
    return rows;
  }();
  for (const auto& row : corrected)
    if (name == row.name) return &row;
  return nullptr;
}

std::vector<const ParamInfo*> json_params(const CommandEntry& entry) {
  std::vector<const ParamInfo*> out;
  for (const auto& p : entry.params)
    if (p.source == Source::json) out.push_back(&p);
  return out;
}

TEST(ProtocolTable, HoldsEveryCommandOnce) {
  std::set<std::string> names;
  std::map<std::string, int> modes;
  for (const auto& row : protocol()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    const std::size_t length = std::string_view(row.name).size();
    EXPECT_TRUE(length >= 7 && length <= 43) << row.name;
    ++modes[row.mode];
  }
  EXPECT_EQ(names.size(), 267u);
  EXPECT_EQ(modes["sync"], 130);
  EXPECT_EQ(modes["async"], 131);
  EXPECT_EQ(modes["dispatcher"], 6);
}

TEST(CommandTable, EveryRowMatchesTheProtocol) {
  const auto& table = command_table();
  EXPECT_TRUE(table.duplicates().empty());
  ASSERT_GT(table.size(), 0u);
  for (const CommandEntry* entry : table.entries()) {
    SCOPED_TRACE(entry->name);
    const ProtocolCommand* row = protocol_row(entry->name);
    ASSERT_NE(row, nullptr) << "not a command of the protocol";
    const std::string expected_mode = kAsyncByDescription.contains(entry->name) ? "async" : row->mode;
    EXPECT_EQ(mode_name(entry->mode), expected_mode);

    bool window = false;
    for (const auto& p : entry->params) window = window || p.source == Source::window || p.source == Source::webview;
    EXPECT_EQ(window, row->calling_window);

    const auto params = json_params(*entry);
    ASSERT_EQ(params.size(), row->args.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      EXPECT_EQ(params[i]->key, row->args[i].key);
      EXPECT_EQ(params[i]->type, row->args[i].type) << params[i]->key;
      EXPECT_EQ(params[i]->optional, row->args[i].optional) << params[i]->key;
    }
  }
}

// ---- decoding of every row ----

class RowDecoding : public ::testing::Test {
 protected:
  RowDecoding() : app_(command_test::test_context()) {}

  std::expected<void, std::string> decode(const CommandEntry& entry, shell::InvokeBody body,
                                          std::string webview = "main") {
    for (const auto& p : entry.params)
      if (p.source == Source::state && p.provide_state) p.provide_state(app_);
    shell::Invoke call{app_, entry.name, std::move(body), "main", std::move(webview), shell::Responder{}};
    return entry.decode(call);
  }

  static json examples(const CommandEntry& entry) {
    json body = json::object();
    for (const auto& p : entry.params)
      if (p.source == Source::json) body[p.key] = p.example;
    return body;
  }

  shell::App app_;
};

TEST_F(RowDecoding, ExamplesDecodeAndUnknownMembersAreIgnored) {
  for (const CommandEntry* entry : command_table().entries()) {
    SCOPED_TRACE(entry->name);
    json body = examples(*entry);
    EXPECT_TRUE(decode(*entry, body)) << decode(*entry, body).error();
    // Members no parameter asks for, among them the names of context arguments.
    for (const char* extra : {"window", "app", "webview", "state", "unexpectedMember"})
      if (!body.contains(extra)) body[extra] = json::array({1, "x"});
    EXPECT_TRUE(decode(*entry, body));
  }
}

TEST_F(RowDecoding, EachArgumentMissingNullOrOfTheWrongType) {
  namespace j = base::json;
  for (const CommandEntry* entry : command_table().entries()) {
    for (const ParamInfo* p : json_params(*entry)) {
      SCOPED_TRACE(entry->name + " " + p->key);
      json body = examples(*entry);
      body.erase(p->key);
      auto missing = decode(*entry, body);
      if (p->optional) {
        EXPECT_TRUE(missing);
        body[p->key] = nullptr;
        EXPECT_TRUE(decode(*entry, body));
      } else {
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), j::invalid_args(p->key, entry->name, j::missing_required_key(entry->name, p->key)));
      }
      ASSERT_FALSE(p->wrong.empty() && !p->optional);
      for (const json& wrong : p->wrong) {
        SCOPED_TRACE(wrong.dump());
        const auto detail = p->reader_error(wrong);
        ASSERT_TRUE(detail.has_value()) << "this value reads";
        body[p->key] = wrong;
        auto failed = decode(*entry, body);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), j::invalid_args(p->key, entry->name, *detail));
      }
    }
  }
}

TEST_F(RowDecoding, BytesPayloadAndArrayArguments) {
  namespace j = base::json;
  for (const CommandEntry* entry : command_table().entries()) {
    SCOPED_TRACE(entry->name);
    const auto params = json_params(*entry);
    auto bytes = decode(*entry, std::vector<std::uint8_t>{1, 2, 3});
    if (params.empty()) {
      EXPECT_TRUE(bytes);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), j::invalid_args(params[0]->key, entry->name, j::bytes_payload(entry->name, params[0]->key)));
    }
    // An array has no members: the first required argument is missing, optional ones are none.
    auto array = decode(*entry, json::array({1, 2}));
    const ParamInfo* first_required = nullptr;
    for (const ParamInfo* p : params)
      if (!p->optional) {
        first_required = p;
        break;
      }
    if (first_required == nullptr) {
      EXPECT_TRUE(array);
    } else {
      ASSERT_FALSE(array);
      EXPECT_EQ(array.error(), j::invalid_args(first_required->key, entry->name,
                                               j::missing_required_key(entry->name, first_required->key)));
    }
  }
}

TEST_F(RowDecoding, CallingWindowMustBeAWholeWindow) {
  for (const CommandEntry* entry : command_table().entries()) {
    bool window = false;
    for (const auto& p : entry->params) window = window || p.source == Source::window;
    if (!window) continue;
    SCOPED_TRACE(entry->name);
    auto r = decode(*entry, examples(*entry), "embedded-view");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "current webview is not a WebviewWindow");
  }
}

TEST(CommandTable, EveryRowIsDispatchedAndAnsweredOnceWithItsArgumentFailure) {
  shell::App app = command_test::make_app();
  for (const CommandEntry* entry : command_table().entries()) {
    const auto params = json_params(*entry);
    if (params.empty()) continue;
    SCOPED_TRACE(entry->name);
    for (const auto& p : entry->params)
      if (p.source == Source::state && p.provide_state) p.provide_state(app);
    int answers = 0;
    std::promise<shell::InvokeResult> answer;
    app.invoke("main", entry->name, std::vector<std::uint8_t>{}, [&](shell::InvokeResult r) {
      if (++answers == 1) answer.set_value(std::move(r));
    });
    auto result = answer.get_future().get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), base::json::invalid_args(params[0]->key, entry->name,
                                                       base::json::bytes_payload(entry->name, params[0]->key)));
    EXPECT_EQ(answers, 1);
  }
}

}  // namespace
