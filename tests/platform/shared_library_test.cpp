#include "platform/shared_library.hpp"
#include "platform/lazy_library.hpp"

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

namespace {

// The libraries linked as jump tables load with every function the program calls; a name that
// is not one of them is an error, not a load.
TEST(LazyLibrary, TheTablesLoadAndAnUnknownNameIsRefused) {
  for (const char* soname : {"libssl.so.3", "libcrypto.so.3", "libdbus-1.so.3", "libpsl.so.5", "libxkbcommon.so.0",
                             "libxkbcommon-x11.so.0"})
    EXPECT_TRUE(platform::require_lazy_library(soname).has_value()) << soname;
  auto unknown = platform::require_lazy_library("libz.so.1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "libz.so.1 is not a lazily linked library");
}

}  // namespace
