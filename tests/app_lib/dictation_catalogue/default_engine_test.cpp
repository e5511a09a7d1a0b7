#include "app_lib/dictation_catalogue/default_engine.hpp"

#include <gtest/gtest.h>

namespace {

namespace dd = app_lib::dictation_default;

TEST(DefaultDictationEngine, ProcessorsMemoryFailureAndModel) {
  EXPECT_EQ(dd::engine_for(4, dd::kMinMemoryBytes, false, true), "whisper");
  EXPECT_EQ(dd::engine_for(3, dd::kMinMemoryBytes, false, true), "system");
  EXPECT_EQ(dd::engine_for(4, dd::kMinMemoryBytes - 1, false, true), "system");
  EXPECT_EQ(dd::engine_for(64, dd::kMinMemoryBytes * 8, true, true), "system");
  EXPECT_EQ(dd::engine_for(64, dd::kMinMemoryBytes * 8, false, false), "system");
  // No model is installed in a test run, and a failure holds for the rest of the run.
  EXPECT_EQ(dd::default_engine(), "system");
}

}  // namespace
