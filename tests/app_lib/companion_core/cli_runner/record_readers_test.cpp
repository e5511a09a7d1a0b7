// The small record readers applied to presentation steps, desktop-action reports and Codex items.
#include "app_lib/companion_core/cli_runner/record_readers.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
namespace rr = app_lib::companion_core::cli_runner::record_readers;

TEST(RecordReaders, ExpectedElementAndTarget) {
  EXPECT_EQ(rr::read_expected_element(json::parse(R"({"expected_element":{"label":"OK","role":null}})")),
            (rr::ExpectedElement{"OK", std::nullopt}));
  EXPECT_EQ(rr::read_expected_element(json::parse(R"({"expected_element":{}})")), rr::ExpectedElement{});
  EXPECT_EQ(rr::read_expected_element(json::parse(R"({"expected_element":{"label":5}})")), std::nullopt);
  EXPECT_EQ(rr::read_expected_element(json::parse(R"({"expected_element":"OK"})")), std::nullopt);

  EXPECT_EQ(rr::read_expected_native_target(json::parse(R"({"_expected_native_target":[-5,7]})")), std::pair(-5, 7));
  for (const char* bad : {R"({"_expected_native_target":[1,2,3]})", R"({"_expected_native_target":[1.5,2.5]})",
                          R"({"_expected_native_target":[2147483648,0]})", R"({"_expected_native_target":"1,2"})"})
    EXPECT_EQ(rr::read_expected_native_target(json::parse(bad)), std::nullopt) << bad;
}

TEST(RecordReaders, ReportScalarsStepIdsAndVerifiedTargets) {
  json report = json::object();
  const json source{{"flag", true}, {"n", 2.5}, {"fits", std::string(160, 'a')}, {"long", std::string(161, 'a')},
                    {"none", nullptr}, {"list", json::array()}};
  for (const char* key : {"flag", "n", "fits", "long", "none", "list", "missing"}) rr::copy_report_scalar(report, source, key);
  EXPECT_EQ(report.size(), 3u);
  EXPECT_FALSE(report.contains("long"));

  auto attached = rr::attach_step_ids({{"s1", json{{"step_id", "old"}, {"ok", true}}}, {"s2", json::object()}});
  EXPECT_EQ(attached[0], json::parse(R"({"ok":true,"step_id":"s1"})"));
  EXPECT_EQ(attached[1]["step_id"], "s2");

  const std::vector<json> results{json{{"status", "verified"}, {"via", "uia"}, {"target", "a"}},
                                  json{{"status", "Verified"}, {"via", "uia"}, {"target", "b"}},
                                  json{{"status", "verified"}, {"via", "ocr"}, {"target", "c"}},
                                  json{{"status", "verified"}, {"via", "uia"}}};
  EXPECT_EQ(rr::verified_targets(results, "uia"), std::vector<json>{"a"});

  EXPECT_EQ(rr::item_fields_without_type_and_id(json{{"type", "t"}, {"id", "i"}, {"text", "x"}}),
            json::parse(R"({"text":"x"})"));
}

}  // namespace
