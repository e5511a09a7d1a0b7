// The fixed JSON forms of the voice input device entries and the linked-file records.
#include <gtest/gtest.h>

#include "app_lib/companion_core/korvel_browser/records.hpp"

namespace korvel_browser_records_test {

namespace r = app_lib::companion_core::korvel_browser::records;

TEST(Records, DevicesAndLinksAreWrittenCompactInTheirKeyOrder) {
  EXPECT_EQ(r::compact(r::to_json(r::VoiceInputDevice{"bt-1", "Headset", r::DeviceKind::bluetooth, true})),
            R"({"id":"bt-1","name":"Headset","kind":"bluetooth","is_system_default":true})");
  EXPECT_EQ(r::compact(*r::to_json(r::Link{"/home/u/a.txt", 17, std::nullopt})),
            R"({"path":"/home/u/a.txt","linked_at":17,"frame_id":null})");
  EXPECT_EQ(r::to_json(r::Link{std::string("/tmp/\xff"), 1, "f"}).error(), "path contains invalid UTF-8 characters");
}

}  // namespace korvel_browser_records_test
