#include "app_lib/desktop_update/desktop_update.hpp"

#include <gtest/gtest.h>

#include "base/json/text.hpp"

namespace {

using namespace app_lib::desktop_update;

Update update(std::string version, std::string manifest = "{}", std::optional<std::string> body = std::nullopt) {
  return Update{std::move(version), std::move(body), *base::json::parse(manifest)};
}

TEST(DesktopUpdateInfo, CriticalOnlyForTheBooleanTrueAtTheTop) {
  const std::vector<std::pair<std::string, bool>> manifests = {
      {R"({"version":"1.2.3","critical":true})", true},
      {R"({"critical":false})", false},
      {R"({"critical":null})", false},
      {R"({"critical":"true"})", false},
      {R"({"critical":1})", false},
      {R"({"version":"1.2.3"})", false},
      {R"({"platforms":{"critical":true}})", false},
      {R"([{"critical":true}])", false},
  };
  for (const auto& [manifest, critical] : manifests) {
    SCOPED_TRACE(manifest);
    EXPECT_EQ(update_info(update("1.2.3", manifest)).critical, critical);
  }
}

TEST(DesktopUpdateInfo, PayloadKeysInOrderAndNullWithoutOffer) {
  EXPECT_EQ(update_info_payload(update_info(update("0.7.25"))), R"({"version":"0.7.25","body":null,"critical":false})");
  EXPECT_EQ(update_info_payload(update_info(update("0.7.25", R"({"critical":true})", "Fixes \"x\"\n"))),
            R"({"version":"0.7.25","body":"Fixes \"x\"\n","critical":true})");
  EXPECT_EQ(update_info_payload(std::nullopt), "null");
}

TEST(DesktopUpdateState, ResultsFromBeforeAClearingAreNotKept) {
  DesktopUpdate state;
  EXPECT_EQ(state.generation(), 0u);

  // A check that saw generation 0 and finished after the Preview choice changed.
  const auto seen = state.generation();
  state.clear();
  keep_offered_update(state, seen, update("1.0.0"));
  EXPECT_EQ(state.offered(), std::nullopt);

  auto refused = check_preview_unchanged(state, seen, update("1.0.0"), {1, 2, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The Preview version changed. Check again.");
  EXPECT_EQ(state.downloaded(), std::nullopt);

  // With the generation unchanged the results are kept, a later one replacing an earlier one.
  const auto now = state.generation();
  EXPECT_EQ(now, 1u);
  keep_offered_update(state, now, update("1.0.1"));
  keep_offered_update(state, now, update("1.0.2"));
  EXPECT_EQ(state.offered()->version, "1.0.2");
  EXPECT_TRUE(check_preview_unchanged(state, now, update("1.0.2"), {9}));
  EXPECT_EQ(state.downloaded()->second, std::vector<std::uint8_t>{9});

  // A refused download leaves the downloaded slot as it was.
  EXPECT_FALSE(check_preview_unchanged(state, now - 1, update("1.0.3"), {7}));
  EXPECT_EQ(state.downloaded()->first.version, "1.0.2");

  auto [taken, generation] = state.take_offered();
  EXPECT_EQ(taken->version, "1.0.2");
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(state.take_offered().first, std::nullopt);
  EXPECT_EQ(state.take_downloaded()->first.version, "1.0.2");
  EXPECT_EQ(state.take_downloaded(), std::nullopt);

  keep_offered_update(state, now, update("1.0.4"));
  state.clear();
  EXPECT_EQ(state.offered(), std::nullopt);
  EXPECT_EQ(state.generation(), 2u);
}

}  // namespace
