#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

namespace {

using platform::SharedLibrary;

TEST(SharedLibrary, MissingLibraryNamesTheFeatureAndThePackage) {
  auto lib = SharedLibrary::open("libkorvel-absent.so.7", "Text recognition", "libkorvel-absent7");
  ASSERT_FALSE(lib.has_value());
  EXPECT_NE(lib.error().find("Text recognition is not available"), std::string::npos) << lib.error();
  EXPECT_NE(lib.error().find("libkorvel-absent.so.7"), std::string::npos) << lib.error();
  EXPECT_NE(lib.error().find("install libkorvel-absent7"), std::string::npos) << lib.error();
}

TEST(SharedLibrary, BindsPresentSymbolsAndNamesAMissingOne) {
  // The C library is always there to load.
  auto lib = SharedLibrary::open("libc.so.6", "Test feature", "libc6");
  ASSERT_TRUE(lib.has_value()) << lib.error();
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(lib->bind(length, "strlen").has_value());
  EXPECT_EQ(length("four"), 4u);
  void (*absent)() = nullptr;
  auto bound = lib->bind(absent, "korvel_no_such_symbol");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(absent, nullptr);
  EXPECT_NE(bound.error().find("korvel_no_such_symbol"), std::string::npos) << bound.error();
}

}  // namespace
