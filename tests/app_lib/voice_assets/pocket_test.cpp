#include "app_lib/voice_assets/pocket.hpp"

#include <gtest/gtest.h>

namespace {

namespace pocket = app_lib::voice_assets::pocket;
using Dirs = std::vector<std::string>;

TEST(PocketCatalogue, DirectoriesForLanguages) {
  EXPECT_EQ(pocket::directories_for({}), Dirs{"en"});
  EXPECT_EQ(pocket::directories_for({"it", "ja", "pt-BR"}), (Dirs{"en", "kokoro"}));
  EXPECT_EQ(pocket::directories_for({"zh-Hant"}), (Dirs{"en", "zh"}));
  EXPECT_EQ(pocket::directories_for({"de-DE", "ja"}), (Dirs{"en", "de", "kokoro"}));
  EXPECT_EQ(pocket::directories_for({"", "-de", " EN_gb ", "fr_FR"}), (Dirs{"en", "fr"}));
}

TEST(PocketCatalogue, SpeaksNamesAndValues) {
  EXPECT_EQ(pocket::speaks("kokoro"), (Dirs{"it", "pt", "hi", "ja"}));
  EXPECT_EQ(pocket::speaks("de"), Dirs{"de"});
  EXPECT_TRUE(pocket::speaks("xx").empty());
  EXPECT_EQ(pocket::display_name("en"), "English");
  EXPECT_EQ(pocket::display_name("nope"), "English");
  EXPECT_EQ(pocket::display_name("kokoro"), "Italian, Portuguese, Hindi and Japanese");
  EXPECT_EQ(pocket::value_in("# KEY=commented\nOTHER=1\r\n KEY = v a l \n", "KEY"), "v a l");
  EXPECT_EQ(pocket::value_in("# KEY=commented\n", "KEY"), "");
}

}  // namespace
