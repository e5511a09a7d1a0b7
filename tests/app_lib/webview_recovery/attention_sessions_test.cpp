// A change of the process's attention session resets the mouse hook's pointer state: the press
// held back during a recording, the click and the drawing-key release still owed, and the session
// flags the pointer logic reads.
#include <gtest/gtest.h>

#include "app_lib/attention_gesture/strokes.hpp"
#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/screen_recording.hpp"
#include "app_lib/windows_webview_recovery.hpp"
#include "platform/desktop/simulated.hpp"

namespace webview_recovery_attention_sessions_test {

using namespace app_lib;

TEST(ProcessAttentionSessions, ASessionChangeResetsThePointerState) {
  screen_recording::Environment env;
  env.desktop = std::make_shared<platform::desktop::Simulated>();
  screen_recording::set_environment(env);
  auto& sessions = windows_webview_recovery::process_sessions();
  auto& pointer = hotkeys_windows::pointer_state();
  auto& strokes = attention_gesture::process_strokes();

  pointer.hold_press(5, 5);
  pointer.click_reported = true;
  sessions.note_text_attention(true, "text-1");
  EXPECT_FALSE(pointer.held.load());
  EXPECT_FALSE(pointer.take_press());
  EXPECT_FALSE(pointer.click_reported.load());
  EXPECT_TRUE(windows_webview_recovery::session_present_flag().load());
  EXPECT_TRUE(windows_webview_recovery::session_is_text_flag().load());

  // The text session ends with its drawing-key release still owed: it is settled then.
  strokes.shift_up_eligible = true;
  pointer.deferred_shift_up = true;
  sessions.note_voice_activity("voice-1", std::nullopt);
  EXPECT_FALSE(strokes.shift_up_eligible.load());
  EXPECT_FALSE(pointer.deferred_shift_up.load());
  EXPECT_FALSE(windows_webview_recovery::session_is_text_flag().load());
  EXPECT_TRUE(windows_webview_recovery::session_present_flag().load());

  sessions.note_voice_activity(std::nullopt, std::nullopt);
  sessions.end_text_session();
  EXPECT_FALSE(sessions.current());
  EXPECT_FALSE(windows_webview_recovery::session_present_flag().load());
  screen_recording::reset_for_tests();
}

}  // namespace webview_recovery_attention_sessions_test
