#include "base/text/uuid.hpp"

#include <gtest/gtest.h>

namespace {

using base::text::parse_uuid;

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, EveryTextualFormReadsTheSameValue) {
  for (std::string_view text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                                "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "{67E55044-10b1-426F-9247-bb680e5fe0c8}"}) {
    SCOPED_TRACE(text);
    auto uuid = parse_uuid(text);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->canonical(), kCanonical);
  }
}

TEST(Uuid, OtherTextsAreRefused) {
  for (std::string_view text : {
           "",
           "not-a-uuid",
           "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35 characters
           "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // 37 characters
           "67e5504410b1-426f-9247-bb680e5fe0c8-",    // hyphens in the wrong places
           "67e55044-10b1-426f-9247-bb680e5fe0g8",    // not a hexadecimal digit
           "67e5504410b1426f9247bb680e5fe0c",         // 31 digits
           "67e55044_10b1_426f_9247_bb680e5fe0c8",    // another separator
           "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // other brackets
           "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // unbalanced
           "{67e5504410b1426f9247bb680e5fe0c8}",      // braces around the bare digits
           "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
           "urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8",
           " 67e55044-10b1-426f-9247-bb680e5fe0c8",
           "+7e55044-10b1-426f-9247-bb680e5fe0c8",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_uuid(text).has_value());
  }
}

TEST(Uuid, CanonicalTextOfTheExtremes) {
  EXPECT_EQ(base::text::Uuid{}.canonical(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(parse_uuid("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")->canonical(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

}  // namespace
