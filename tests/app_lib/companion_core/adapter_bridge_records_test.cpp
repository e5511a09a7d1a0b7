#include "app_lib/companion_core/adapter_bridge_records.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace ab = app_lib::companion_core::adapter_bridge;
using Value = nlohmann::json;

TEST(AdapterBridgeRecords, ResponseEnvelopeReadsAndCarriesResult) {
  auto r = ab::read_bridge_server_response(R"({"id":"7","ok":true,"result":{"mcp_hash":"h1"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "7");
  EXPECT_TRUE(r->ok);
  ASSERT_TRUE(r->result);
  auto sig = ab::read_prepared_signature_value(*r->result);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->mcp_hash, "h1");

  // Trailing white space and unknown keys of any shape are fine.
  auto extra = ab::read_bridge_server_response(R"({"x":[1,"a",null,{"b":[]}],"ok":false,"id":"1"}   )");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_FALSE(extra->ok);
  EXPECT_FALSE(extra->result);
  EXPECT_FALSE(extra->error);
}

TEST(AdapterBridgeRecords, ResponseResultNullOrAbsentIsNone) {
  for (const char* text : {R"({"id":"1","ok":true,"result":null})", R"({"id":"1","ok":true})"}) {
    auto r = ab::read_bridge_server_response(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->result) << text;
  }
}

TEST(AdapterBridgeRecords, ResponseErrorObjectNeedsKindText) {
  auto no_kind = ab::read_bridge_server_response(R"({"id":"1","ok":false,"error":{"message":"m"}})");
  ASSERT_FALSE(no_kind);
  EXPECT_NE(no_kind.error().find("missing field `kind`"), std::string::npos) << no_kind.error();
  auto with_kind = ab::read_bridge_server_response(R"({"id":"1","ok":false,"error":{"message":"m","kind":"k"}})");
  ASSERT_TRUE(with_kind) << with_kind.error();
  EXPECT_EQ(with_kind->error->message, "m");
}

TEST(AdapterBridgeRecords, UnreadableResponses) {
  struct Case {
    const char* text;
    const char* contains;
  };
  const Case cases[] = {
      {R"({"id":"1"})", "missing field `ok`"},
      {R"({"id":"1","ok":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":1,"ok":true})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"1","id":"2","ok":true})", "duplicate field `id`"},
      {R"({"id":"1","ok":true} {"id":"2","ok":true})", "trailing characters"},
      {R"("text")", "expected struct BridgeServerResponse"},
      {R"(["1",true,null])", "invalid length 3, expected struct BridgeServerResponse with 4 elements"},
      {R"(["1",true,null,[]])", "invalid length 0, expected struct BridgeServerError with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = ab::read_bridge_server_response(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.text << " -> " << r.error();
  }
  // The array form with every position given reads.
  auto array = ab::read_bridge_server_response(R"(["9",false,null,["boom","internal"]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->error->message, "boom");
}

TEST(AdapterBridgeRecords, PreparedExecutionObjectForm) {
  auto r = ab::read_prepared_execution(
      R"({"args":["claude","-p"],"env":{"A":"1","A":"2"},"mcp_hash":"h","context":null,)"
      R"("prompt_fingerprints":{"prompt":"p","sections":{"b":"2","a":"1"},"z":0}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->args, (std::vector<std::string>{"claude", "-p"}));
  EXPECT_EQ(r->env.at("A"), "2");
  EXPECT_TRUE(r->context.is_null());
  EXPECT_FALSE(r->cwd);
  EXPECT_FALSE(r->mcp_config_path);
  EXPECT_FALSE(r->run_dir);
  ASSERT_TRUE(r->prompt_fingerprints);
  ASSERT_EQ(r->prompt_fingerprints->sections.size(), 2u);
  EXPECT_EQ(r->prompt_fingerprints->sections.begin()->first, "a");

  auto empty_env = ab::read_prepared_execution(R"({"args":[],"env":{},"mcp_hash":"","context":{"k":1}})");
  ASSERT_TRUE(empty_env) << empty_env.error();
  EXPECT_TRUE(empty_env->env.empty());
  EXPECT_FALSE(empty_env->prompt_fingerprints);
}

TEST(AdapterBridgeRecords, PreparedExecutionRefusals) {
  struct Case {
    const char* text;
    const char* contains;
  };
  const Case cases[] = {
      {R"({"args":[],"env":{},"mcp_hash":"h"})", "missing field `context`"},
      {R"({"env":{},"mcp_hash":"h","context":1})", "missing field `args`"},
      {R"({"args":[],"mcp_hash":"h","context":1})", "missing field `env`"},
      {R"({"args":[],"env":{},"context":1})", "missing field `mcp_hash`"},
      {R"({"args":[],"env":{"A":1},"mcp_hash":"h","context":1})", "invalid type: integer `1`, expected a string"},
      {R"({"args":[1],"env":{},"mcp_hash":"h","context":1})", "expected a string"},
      {R"({"args":[],"env":{},"mcp_hash":"h","context":1,"cwd":true})", "expected a string"},
      {R"({"args":[],"env":{},"mcp_hash":"h","context":1,"prompt_fingerprints":{"prompt":"p"}})",
       "missing field `sections`"},
      {R"([[]])", "invalid length 1, expected struct PreparedExecution with 8 elements"},
      {R"([[],{},null,null,"h",null,1,null,5])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = ab::read_prepared_execution(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(AdapterBridgeRecords, PreparedExecutionArrayFormMayLeaveOutFingerprints) {
  auto seven = ab::read_prepared_execution(R"([["x"],{"K":"v"},"/w",null,"h",null,{"a":1}])");
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(*seven->cwd, "/w");
  EXPECT_FALSE(seven->prompt_fingerprints);
  EXPECT_EQ(seven->context, Value({{"a", 1}}));
  auto eight = ab::read_prepared_execution_value(Value::parse(R"([["x"],{},null,null,"h",null,null,["p",{}]])"));
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_EQ(eight->prompt_fingerprints->prompt, "p");
}

TEST(AdapterBridgeRecords, PreparedSignatureForms) {
  EXPECT_EQ(ab::read_prepared_signature("{\"mcp_hash\":\"h\"}\n")->mcp_hash, "h");
  EXPECT_EQ(ab::read_prepared_signature(R"(["h"])")->mcp_hash, "h");
  auto trailing = ab::read_prepared_signature("{\"mcp_hash\":\"h\"} x");
  ASSERT_FALSE(trailing);
  auto empty = ab::read_prepared_signature("[]");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("invalid length 0, expected struct PreparedSignature with 1 element"),
            std::string::npos)
      << empty.error();
  EXPECT_FALSE(ab::read_prepared_signature(R"(["h","i"])"));
  auto number = ab::read_prepared_signature("5");
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().find("expected struct PreparedSignature"), std::string::npos) << number.error();

  // A repeated key: refused in text, the last value kept once parsed to a generic value.
  const char* twice = R"({"mcp_hash":"a","mcp_hash":"b"})";
  auto from_text = ab::read_prepared_signature(twice);
  ASSERT_FALSE(from_text);
  EXPECT_NE(from_text.error().find("duplicate field `mcp_hash`"), std::string::npos);
  auto from_value = ab::read_prepared_signature_value(Value::parse(twice));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->mcp_hash, "b");
}

}  // namespace
