#include "base/text/uuid.hpp"

#include <gtest/gtest.h>

namespace base::text {
namespace {

TEST(ParseUuid, EveryTextualForm) {
  const UuidBytes expected = {0x6f, 0x1c, 0x2a, 0x10, 0x8d, 0x0e, 0x4a, 0x8b,
                              0x9a, 0x57, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b};
  for (const char* text : {"6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b", "6F1C2A108D0E4A8B9A570C1D2E3F4A5B",
                           "{6f1c2a10-8D0E-4a8b-9a57-0c1d2e3f4a5b}", "urn:uuid:6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b",
                           "URN:UUID:6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b"}) {
    EXPECT_EQ(parse_uuid(text), expected) << text;
  }
  for (const char* text : {"", "6f1c2a10-8d0e", "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5", "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5bb",
                           "6f1c2a10-8d0e-4a8b-9a570c1d2e3f4a5b-", "6f1c2a108-d0e-4a8b-9a57-0c1d2e3f4a5b",
                           "(6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b)", "{6f1c2a108d0e4a8b9a570c1d2e3f4a5b}",
                           "urn:uuid:{6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b}", "urn:uuid:6f1c2a108d0e4a8b9a570c1d2e3f4a5b",
                           "uri:uuid:6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b", "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5g",
                           "+f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b", " 6f1c2a108d0e4a8b9a570c1d2e3f4a5"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

}  // namespace
}  // namespace base::text
