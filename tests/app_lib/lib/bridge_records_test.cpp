#include "app_lib/lib/bridge_records.hpp"

#include <gtest/gtest.h>

#include "app_lib/lib/record_cases.hpp"

namespace {

namespace lib = app_lib::lib;
using base::json::dump;

TEST(BridgeRecords, ConnectionsAndWindows) {
  EXPECT_EQ(dump(lib::serialize_extension_window({-3, "w-1", true})),
            R"({"extension_window":-3,"window_id":"w-1","focused":true})");
  lib::BrowserConnection bare{7, "Chrome", "chrome", 4321, {}, false, {}, 2, {}};
  EXPECT_EQ(dump(lib::serialize_browser_connection(bare)),
            R"({"id":7,"browser":"Chrome","program":"chrome","pid":4321,"profile_id":null,"korvel_profile":false,)"
            R"("extension_version":null,"protocol":2,"windows":[]})");
  lib::BrowserConnection full{18446744073709551615ull, "Edge", "msedge", 4294967295u, "Default", true, "1.4.0", 3,
                              {{1, "a", false}, {-9223372036854775807 - 1, "b", true}}};
  EXPECT_EQ(dump(lib::serialize_browser_connection(full)),
            R"({"id":18446744073709551615,"browser":"Edge","program":"msedge","pid":4294967295,"profile_id":"Default",)"
            R"("korvel_profile":true,"extension_version":"1.4.0","protocol":3,"windows":[{"extension_window":1,)"
            R"("window_id":"a","focused":false},{"extension_window":-9223372036854775808,"window_id":"b","focused":true}]})");
}

TEST(BridgeRecords, AssetsAndMetadata) {
  const lib::Asset asset{"models/base.bin", "https://cdn.example/base.bin", std::string(64, 'a'), 147951465};
  const std::string asset_text = R"({"path":"models/base.bin","url":"https://cdn.example/base.bin","sha256":")" +
                                 std::string(64, 'a') + R"(","bytes":147951465})";
  EXPECT_EQ(dump(lib::serialize_asset(asset)), asset_text);
  // Manifests are read back with the same record (duplicates refused in the file text).
  auto back = base::json::read_text<lib::Asset>(asset_text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, asset);
  records_test::expect_reads<lib::Asset>({
      {R"(["p","u","s",1])", lib::Asset{"p", "u", "s", 1}},
      {R"({"path":"p","url":"u","sha256":"s"})", {}, "missing field `bytes`"},
      {R"({"path":"p","url":"u","sha256":"s","bytes":-1})", {}, "invalid value: integer `-1`, expected u64"},
  });
  records_test::expect_text_error<lib::Asset>(R"({"path":"a","path":"b"})", "duplicate field `path`");

  EXPECT_EQ(dump(lib::serialize_runtime_metadata({1765000000, "2.1.3", {}, {}, false})),
            R"({"checked_at":1765000000,"version":"2.1.3","latest_version":null,"models":[],"model_catalog_checked":false})");
  EXPECT_EQ(dump(lib::serialize_runtime_metadata(
                {1, "2.1.3", "2.2.0", {records_test::parse(R"({"id":"opus"})"), base::json::Value("x")}, true})),
            R"({"checked_at":1,"version":"2.1.3","latest_version":"2.2.0","models":[{"id":"opus"},"x"],"model_catalog_checked":true})");
}

TEST(BridgeRecords, BridgeRequestIsOneCompactLine) {
  base::json::Ordered config = base::json::Ordered::object();
  config["runtime"] = "claude";
  config["cwd"] = "/home/u/project\nx";
  lib::AdapterBridgeRequest request{"req-1", "prepare", base::json::Ordered{{"b", 1}, {"a", 2}}, config};
  const auto line = lib::serialize_bridge_request(request);
  EXPECT_EQ(line,
            R"({"id":"req-1","method":"prepare","params":{"context":{"b":1,"a":2},"config":{"runtime":"claude","cwd":"/home/u/project\nx"}}})");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(lib::serialize_bridge_request({"2", "signature", nullptr, base::json::Ordered::object()}),
            R"({"id":"2","method":"signature","params":{"context":null,"config":{}}})");
}

}  // namespace
