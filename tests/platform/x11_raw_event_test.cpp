// The XInput 2 raw events as xcb hands them over, decoded without a display: keys by their
// physical position, wheel steps as one turn, and bytes that are no raw event of the extension.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <xcb/xinput.h>

#include "platform/hotkeys/raw_input.hpp"

namespace x11_raw_event_test {

using platform::hotkeys::decode_x11_raw_event;
using platform::hotkeys::RawKind;

constexpr std::uint8_t kOpcode = 131;

std::vector<std::uint8_t> raw_event(std::uint16_t type, std::uint32_t detail, std::uint32_t words = 0) {
  xcb_input_raw_key_press_event_t e{};
  e.response_type = XCB_GE_GENERIC;
  e.extension = kOpcode;
  e.length = words;
  e.event_type = type;
  e.time = 4242;
  e.detail = detail;
  e.sourceid = 7;
  std::vector<std::uint8_t> bytes(sizeof(e) + words * 4);
  std::memcpy(bytes.data(), &e, sizeof(e));
  return bytes;
}

TEST(X11RawEvent, DecodesKeysButtonsWheelTurnsAndMotion) {
  struct Case {
    std::uint16_t type;
    std::uint32_t detail;
    RawKind kind;
    std::uint16_t vk;
    std::uint32_t scan;
    std::uint8_t button;
  };
  const Case cases[] = {
      {XCB_INPUT_RAW_KEY_PRESS, 38, RawKind::KeyDown, 'A', 0x1E, 0},          // evdev 30
      {XCB_INPUT_RAW_KEY_RELEASE, 105, RawKind::KeyUp, 0xA3, 0x11D, 0},       // right Control: extended
      {XCB_INPUT_RAW_KEY_PRESS, 70000, RawKind::KeyDown, 0, 0, 0},            // no such key
      {XCB_INPUT_RAW_KEY_PRESS, 3, RawKind::KeyDown, 0, 0, 0},                // below the keyboard's range
      {XCB_INPUT_RAW_BUTTON_PRESS, 1, RawKind::ButtonDown, 0, 0, 1},
      {XCB_INPUT_RAW_BUTTON_RELEASE, 3, RawKind::ButtonUp, 0, 0, 3},
      {XCB_INPUT_RAW_BUTTON_PRESS, 5, RawKind::Wheel, 0, 0, 5},
      {XCB_INPUT_RAW_MOTION, 0, RawKind::Motion, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " detail " << c.detail);
    const auto d = decode_x11_raw_event(raw_event(c.type, c.detail, 2), kOpcode);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->event.kind, c.kind);
    EXPECT_EQ(d->event.vk, c.vk);
    EXPECT_EQ(d->event.scan, c.scan);
    EXPECT_EQ(d->event.extended, (c.scan & 0x100) != 0);
    EXPECT_EQ(d->event.button, c.button);
    EXPECT_EQ(d->event.time_ms, 4242u);
    EXPECT_EQ(d->source, 7);
  }
}

TEST(X11RawEvent, RefusesWhatIsNoRawEventOfTheExtension) {
  EXPECT_FALSE(decode_x11_raw_event(raw_event(XCB_INPUT_RAW_BUTTON_RELEASE, 4), kOpcode));  // the wheel step's release
  EXPECT_FALSE(decode_x11_raw_event(raw_event(XCB_INPUT_RAW_BUTTON_PRESS, 0), kOpcode));
  EXPECT_FALSE(decode_x11_raw_event(raw_event(XCB_INPUT_RAW_TOUCH_BEGIN, 1), kOpcode));
  EXPECT_FALSE(decode_x11_raw_event(raw_event(XCB_INPUT_RAW_KEY_PRESS, 38), kOpcode + 1));
  auto truncated = raw_event(XCB_INPUT_RAW_KEY_PRESS, 38, 4);
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(decode_x11_raw_event(truncated, kOpcode));
  auto short_event = raw_event(XCB_INPUT_RAW_KEY_PRESS, 38);
  short_event.resize(32);
  EXPECT_FALSE(decode_x11_raw_event(short_event, kOpcode));
  auto core = raw_event(XCB_INPUT_RAW_KEY_PRESS, 38);
  core[0] = XCB_KEY_PRESS;
  EXPECT_FALSE(decode_x11_raw_event(core, kOpcode));
}

}  // namespace x11_raw_event_test
