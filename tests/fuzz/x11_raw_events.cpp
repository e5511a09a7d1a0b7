// XInput 2 raw events as the X server sends them: any bytes either decode to an event of the kinds
// the hook reads, or to nothing, and a decoded event keeps to its kind's fields.
#include <cstring>

#include "fuzz_support.hpp"
#include "platform/hotkeys/raw_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::hotkeys::RawKind;
  if (size < 1) return 0;
  // The first byte is the extension's opcode the connection was given.
  const std::uint8_t opcode = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto decoded = platform::hotkeys::decode_x11_raw_event(bytes, opcode);
  if (!decoded) return 0;
  fuzz::check(bytes.size() >= 36 && (bytes[0] & 0x7F) == 35 && bytes[1] == opcode, "decoded something that is no generic event of the extension");
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 4, 4);
  fuzz::check(36 + std::uint64_t{length} * 4 <= bytes.size(), "decoded an event longer than its bytes");
  const auto& e = decoded->event;
  switch (e.kind) {
    case RawKind::KeyDown:
    case RawKind::KeyUp:
      fuzz::check(e.button == 0, "a key event with a button");
      fuzz::check(e.extended == ((e.scan & 0x100) != 0), "the extended flag differs from the scan code");
      break;
    case RawKind::ButtonDown:
    case RawKind::ButtonUp:
      fuzz::check(e.button != 0 && (e.button < 4 || e.button > 7), "a wheel step decoded as a button");
      fuzz::check(e.vk == 0, "a button event with a key");
      break;
    case RawKind::Wheel: fuzz::check(e.button >= 4 && e.button <= 7, "a wheel turn of another button"); break;
    case RawKind::Motion: fuzz::check(e.vk == 0 && e.button == 0, "a motion with a key or button"); break;
  }
  fuzz::check(!e.injected && e.x == 0 && e.y == 0, "the decoder guessed the mark or the position");
  return 0;
}
