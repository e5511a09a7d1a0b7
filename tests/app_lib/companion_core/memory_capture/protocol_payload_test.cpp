#include "app_lib/companion_core/memory_capture/protocol_payload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::memory_capture::protocol_payload {
namespace {

using nlohmann::json;

std::string outcome(CandidateType type, const json& payload) {
  auto checked = validate_payload(type, payload);
  return checked ? "ok" : checked.error();
}

TEST(BusinessUrl, PassesAndFailsAsAStandardParserWould) {
  const std::pair<json, bool> cases[] = {
      {"HTTPS://EXAMPLE.COM/Path?q=1", true},
      {"http://localhost:8080", true},
      {"http://192.168.0.1/x", true},
      {"https://[2001:db8::1]:443/", true},
      {"https://user:pw@example.com", true},
      {"https://xn--bcher-kva.example", true},
      {"https://example.com./", true},
      {"https://bücher.de", true},
      {"", true},
      {"   ", true},
      {"example.com", false},
      {"ftp://example.com", false},
      {"https://", false},
      {"https://exa mple.com", false},
      {"https://example.com/a\tb", false},
      {"https://intranet", false},
      {"https://example.c", false},
      {"https://1.2.3.999", false},
      {"https://192.168.01.1", false},
      {"https://-example.com", false},
      {"https://example-.com", false},
      {"https://exa_mple.com", false},
      {"https://example..com", false},
      {"https://example.com:", false},
      {"https://example.com:65536", false},
      {"https://example.com:123456", false},
      {"https://example.com:65535", true},
      {"https://example.com:0", true},
      {"https://@example.com", false},
      {"https://:pw@example.com", false},
      {"https://a@b@example.com", false},
      {"https://[2001:db8::1", false},
      {"https://[example.com]", false},
      {"https://[::1]junk", false},
      {"https://xn--a.com", false},  // no valid encoded label
      {"https://example.com\\path", true},
      {nullptr, false},
      {42, false},
  };
  for (const auto& [value, passes] : cases) {
    auto checked = check_business_url(value);
    EXPECT_EQ(checked.has_value(), passes) << value.dump();
    if (!checked) {
      EXPECT_EQ(checked.error(), kBusinessUrlInvalid);
    }
  }
  const std::string long_url = "https://example.com/" + std::string(480, 'a');  // 500 characters
  EXPECT_TRUE(check_business_url("  " + long_url + "  ").has_value());
  EXPECT_FALSE(check_business_url(long_url + "a").has_value());
}

TEST(PayloadRules, EntityAndFact) {
  const std::pair<json, std::string> entity[] = {
      {{{"name", "Ada"}, {"node_type", "person"}}, "ok"},
      {{{"name", "Ada"}, {"node_type", "Person"}}, "candidate node type is invalid"},
      {{{"name", "Ada"}, {"node_type", " person"}}, "candidate node type is invalid"},
      {{{"name", 5}, {"node_type", "person"}, {"extra", 1}}, "candidate payload fields are invalid"},
      {{{"name", std::string(200, 'n')}, {"node_type", "person"}}, "ok"},
      {{{"name", " " + std::string(200, 'n') + " "}, {"node_type", "person"}}, "ok"},
      {{{"name", std::string(201, 'n')}, {"node_type", "person"}}, "candidate payload text is invalid"},
      {{{"name", "   "}, {"node_type", "person"}}, "candidate payload text is invalid"},
      {{{"name", "Ada"}, {"node_type", "person"}, {"description", ""}}, "ok"},
      {{{"name", "Ada"}, {"node_type", "person"}, {"description", nullptr}}, "candidate payload text is invalid"},
  };
  for (const auto& [payload, expected] : entity) EXPECT_EQ(outcome(CandidateType::entity, payload), expected) << payload;

  const json fact = {{"source_entity", "Ada"}, {"target_entity", "Korvel"}, {"relationship", "works_on"},
                     {"claim", "Ada works on Korvel"}};
  auto with = [&](const char* key, json value) {
    json out = fact;
    out[key] = std::move(value);
    return out;
  };
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  json twenty = json::array(), twenty_one = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(uuid);
  twenty_one = twenty;
  twenty_one.push_back(uuid);
  const std::pair<json, std::string> facts[] = {
      {fact, "ok"},
      {with("relationship", std::string(51, 'r')), "candidate payload text is invalid"},
      {with("source_node_type", nullptr), "ok"},
      {with("epistemic_status", nullptr), "candidate epistemic status is invalid"},
      {with("epistemic_status", "decision"), "ok"},
      {with("applies_to", "everywhere"), "ok"},
      {with("applies_to", "Everywhere"), "candidate qualifier list is invalid"},
      {with("applies_to", json::array()), "candidate qualifier list is invalid"},
      {with("applies_to", twenty), "ok"},
      {with("applies_to", twenty_one), "candidate qualifier list is invalid"},
      {with("audience", {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:" + uuid}),
       "ok"},
      {with("audience", {"URN:UUID:" + uuid}), "candidate qualifier list is invalid"},
      {with("activity", {"deep-work-"}), "ok"},
      {with("activity", {"Deep-work"}), "candidate qualifier list is invalid"},
      {with("activity", {"deep_work"}), "candidate qualifier list is invalid"},
      {with("activity", {"-deep"}), "candidate qualifier list is invalid"},
  };
  for (const auto& [payload, expected] : facts) EXPECT_EQ(outcome(CandidateType::fact, payload), expected) << payload;
}

TEST(PayloadRules, Procedure) {
  auto step = [](std::string id) { return json{{"step_id", std::move(id)}, {"text", "Do it"}}; };
  auto sections = [&](json steps) { return json::array({{{"title", "Main"}, {"steps", std::move(steps)}}}); };
  const json basic = {{"title", "Ship"}, {"sections", sections({step("one")})}};
  auto with = [&](json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
  };
  json many_steps = json::array(), many_sections = json::array();
  for (int i = 0; i < 51; ++i) many_steps.push_back(step("s" + std::to_string(i)));
  for (int i = 0; i < 31; ++i) many_sections.push_back({{"title", "T"}, {"steps", {step("x" + std::to_string(i))}}});
  const json adapts = {{"title", "Ship"}, {"adapts", "release-flow@3"},
                       {"overlay", {{{"op", "skip"}, {"step_id", "tests"}}}}};
  auto overlay = [&](json item) { return with(adapts, "overlay", json::array({std::move(item)})); };
  const std::pair<json, std::string> cases[] = {
      {basic, "ok"},
      {with(basic, "sections", json::array()), "candidate procedure needs sections or adapts plus overlay"},
      {with(basic, "sections", many_sections), "candidate procedure sections are invalid"},
      {with(basic, "sections", sections(json::array())), "candidate procedure steps are invalid"},
      {with(basic, "sections", sections(many_steps)), "candidate procedure steps are invalid"},
      {with(basic, "sections", json::array({{{"title", "A"}, {"steps", {step("same")}}},
                                            {{"title", "B"}, {"steps", {step(" same ")}}}})),
       "candidate procedure step id is invalid"},
      {with(basic, "sections", sections({step("Upper")})), "candidate procedure step id is invalid"},
      {with(basic, "sections", sections({step("a.b")})), "candidate procedure step id is invalid"},
      {with(basic, "sections", sections({step(std::string(60, 'a'))})), "ok"},
      {with(basic, "sections", sections({step(std::string(61, 'a'))})), "candidate procedure step id is invalid"},
      {with(basic, "sections", sections({with(step("a"), "tips", json::array())})), "ok"},
      {with(basic, "sections", sections({with(step("a"), "tips", {" "})})), "candidate procedure list is invalid"},
      {with(basic, "sections", sections({with(step("a"), "tips", {std::string(501, 't')})})),
       "candidate procedure list is invalid"},
      {with(basic, "activity", std::string(120, 'a')), "ok"},
      {with(basic, "activity", std::string(121, 'a')), "candidate procedure activity is invalid"},
      {with(basic, "activity", "a_b"), "candidate procedure activity is invalid"},
      {adapts, "ok"},
      {with(adapts, "adapts", "my.flow_x@10"), "ok"},
      {with(adapts, "adapts", "flow@0"), "candidate procedure adapts is invalid"},
      {with(adapts, "adapts", "flow@01"), "candidate procedure adapts is invalid"},
      {with(adapts, "adapts", "flow@"), "candidate procedure adapts is invalid"},
      {with(adapts, "adapts", "@3"), "candidate procedure adapts is invalid"},
      {with(adapts, "adapts", "Flow@3"), "candidate procedure adapts is invalid"},
      {with(adapts, "adapts", std::string(139, 'a') + "@1"), "candidate procedure adapts is invalid"},
      {with(adapts, "sections", basic["sections"]), "candidate procedure needs sections or adapts plus overlay"},
      {with(adapts, "sections", json::array()), "ok"},
      {overlay({{"op", "skip"}, {"step_id", "tests"}, {"after_step_id", nullptr}}),
       "candidate procedure position is invalid"},
      {overlay({{"op", "add"}, {"step_id", "lint"}, {"after_step_id", nullptr}, {"text", "Run lint"}}), "ok"},
      {overlay({{"op", "add"}, {"step_id", "lint"}}), "candidate procedure operation text is invalid"},
      {overlay({{"op", "move"}, {"step_id", "lint"}, {"text", "words"}}), "candidate procedure operation text is invalid"},
      {overlay({{"op", "drop"}, {"step_id", "lint"}}), "candidate procedure operation is invalid"},
  };
  for (const auto& [payload, expected] : cases)
    EXPECT_EQ(outcome(CandidateType::procedure, payload), expected) << payload;
}

TEST(PayloadRules, Profile) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "candidate profile needs a non-blank field"},
      {{{"role", "  "}}, "candidate profile needs a non-blank field"},
      {{{"business_url", "https://example.com"}}, "ok"},
      {{{"role", "Engineer"}, {"team", "x"}}, "candidate payload fields are invalid"},
      // Keys in byte order: the audience fault comes first.
      {{{"audience", 5}, {"business_url", "nope"}}, "candidate payload text is invalid"},
      {{{"role", "Engineer"}, {"business_url", "nope"}}, "candidate business URL is invalid"},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(outcome(CandidateType::profile, payload), expected) << payload;
}

}  // namespace
}  // namespace app_lib::companion_core::memory_capture::protocol_payload
