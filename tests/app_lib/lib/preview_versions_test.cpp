#include "app_lib/lib/preview_versions.hpp"

#include <gtest/gtest.h>

#include "app_lib/lib/record_cases.hpp"

namespace {

namespace lib = app_lib::lib;

TEST(PreviewVersion, ReadsThreeRequiredTexts) {
  const lib::PreviewVersion v{"0.8.1", "2026-11-02T10:00:00Z", "Preview 0.8.1"};
  records_test::expect_reads<lib::PreviewVersion>({
      {R"({"version":"0.8.1","pub_date":"2026-11-02T10:00:00Z","title":"Preview 0.8.1","notes":"x"})", v},
      {R"(["0.8.1","2026-11-02T10:00:00Z","Preview 0.8.1"])", v},
      {R"({"version":"0.8.1","title":"Preview 0.8.1"})", {}, "missing field `pub_date`"},
      {R"({"version":"0.8.1","pub_date":null,"title":"t"})", {}, "invalid type: null, expected a string"},
      {R"(["0.8.1","d"])", {}, "invalid length 2, expected struct PreviewVersion with 3 elements"},
      {R"({"version":8,"pub_date":"d","title":"t"})", {}, "invalid type: integer `8`, expected a string"},
  });
  records_test::expect_text_error<lib::PreviewVersion>(R"({"version":"1.0.0","version":"1.0.1"})",
                                                       "duplicate field `version`");
  // The feed: {"versions": [...]} read from its text.
  auto feed = base::json::read_text<lib::PreviewVersionList>(
      R"({"versions":[{"version":"0.8.1","pub_date":"2026-11-02T10:00:00Z","title":"Preview 0.8.1"}]})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->versions, std::vector<lib::PreviewVersion>{v});
  EXPECT_EQ(feed->pinned, std::nullopt);
}

TEST(PreviewVersionList, WrittenWithVersionsThenPinned) {
  EXPECT_EQ(lib::serialize_preview_versions({}), R"({"versions":[],"pinned":null})");
  lib::PreviewVersionList list{{{"0.8.2", "2026-11-09", "B"}, {"0.8.1", "2026-11-02", "A"}}, "0.8.1"};
  EXPECT_EQ(lib::serialize_preview_versions(list),
            R"({"versions":[{"version":"0.8.2","pub_date":"2026-11-09","title":"B"},)"
            R"({"version":"0.8.1","pub_date":"2026-11-02","title":"A"}],"pinned":"0.8.1"})");
}

}  // namespace
