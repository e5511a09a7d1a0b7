#include <gtest/gtest.h>

#include "platform/host.hpp"

namespace {

using platform::host::is_absolute_path;

TEST(HostPaths, OnlyPathsFromTheRootAreAbsolute) {
  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {"/", true},
      {"/home/ana/Videos", true},
      {"//server/share", true},  // still a POSIX path from the root
      {"", false},
      {"Videos", false},
      {"./Videos", false},
      {"../Videos", false},
      {"~/Videos", false},
      {"C:\\Videos", false},  // drive letters mean nothing here
      {"C:/Videos", false},
      {"\\\\server\\share", false},
      {"\\\\?\\C:\\x", false},
      {"\\Videos", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute_path(std::string_view(c.path)), c.absolute) << c.path;
    EXPECT_EQ(is_absolute_path(std::filesystem::path(c.path)), c.absolute) << c.path;
  }
}

TEST(HostProfile, HomeWhenAbsolute) {
  EXPECT_EQ(platform::host::user_profile({{"HOME", "/home/ana"}}), std::filesystem::path("/home/ana"));
  EXPECT_EQ(platform::host::user_profile({{"HOME", "home/ana"}}), std::nullopt);
  EXPECT_EQ(platform::host::user_profile({{"HOME", ""}}), std::nullopt);
  EXPECT_EQ(platform::host::user_profile({{"USERPROFILE", "/home/ana"}}), std::nullopt);
}

TEST(HostComputerName, ComputerNameElseHostName) {
  EXPECT_EQ(platform::host::computer_name({{"COMPUTERNAME", "DESK-1"}}, "box"), "DESK-1");
  EXPECT_EQ(platform::host::computer_name({{"COMPUTERNAME", ""}}, "box"), "box");
  EXPECT_EQ(platform::host::computer_name({}, "box"), "box");
  EXPECT_EQ(platform::host::computer_name({}, ""), "");
}

}  // namespace
