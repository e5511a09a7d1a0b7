// Screenshots and recordings of a real desktop: a private session (Xvfb, openbox) with Debian's
// mousepad showing a known text. The screenshot of its window is a JPEG whose recognised text
// holds the words it shows; a three-second recording of the display is an MP4 that ffprobe reads.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <algorithm>
#include <expected>
#include <fstream>
#include <thread>

#include "app_lib/windows_desktop_windows.hpp"
#include "app_lib/windows_screen_recording.hpp"
#include "app_lib/windows_screenshot.hpp"
#include "base/async/runtime.hpp"
#include "base/text/base64.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/x11.hpp"
#include "platform/media/jpeg.hpp"
#include "session.hpp"
#include "peers/wait.hpp"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
using nlohmann::json;

std::string run_output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST(RealDesktopCapture, ScreenshotTextAndRecording) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<platform::desktop::Desktop> desktop = std::move(*opened);

  peers::TempDir dir("korvel-capture");
  auto notes = dir / "notes.txt";
  std::ofstream(notes) << "Quarterly invoice summary\nBlue harbour lighthouse\n";
  ASSERT_TRUE((*session)->launch({"mousepad", notes.string()}));
  std::optional<platform::desktop::Rect> frame;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!frame && std::chrono::steady_clock::now() < deadline) {
    if (auto windows = windows_desktop_windows::list_windows(*desktop)) {
      for (const auto& w : *windows) {
        if (w.title.find("Mousepad") == std::string::npos) continue;
        if (auto facts = desktop->window_facts(w.hwnd); facts && facts->frame) frame = facts->frame;
      }
    }
    if (!frame) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(frame) << "mousepad's window did not appear";

  auto displays = windows_displays::list_displays(*desktop);
  ASSERT_FALSE(displays.empty());
  base::async::Runtime runtime{base::async::Runtime::Options{1, 1, 0}};
  json request{{"cmd", "screenshot_area"}, {"display_id", displays[0].id}, {"x", frame->left}, {"y", frame->top},
               {"width", frame->right - frame->left}, {"height", frame->bottom - frame->top}, {"ocr", "accurate"},
               {"max_dimension", 0}};
  // The window's text is drawn once recognition reads every word of it in a capture.
  const std::vector<std::string> words = {"quarterly", "invoice", "summary", "harbour", "lighthouse"};
  std::expected<json, std::string> shot = std::unexpected(std::string("no capture"));
  std::string text;
  const bool read = peers::poll_until([&] {
    shot = runtime.block_on(windows_screenshot::run_request(desktop, request));
    if (!shot || (*shot)["ocr"]["status"] != "ok") return false;
    text.clear();
    for (const auto& line : (*shot)["ocr"]["lines"]) text += line["text"].get<std::string>() + "\n";
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::ranges::all_of(words, [&](const std::string& w) { return text.find(w) != std::string::npos; });
  }, peers::kWaitTimeout, 200ms);
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ((*shot)["ocr"]["status"], "ok") << (*shot)["ocr"].dump();
  EXPECT_TRUE(read) << "not every word in:\n" << text;
  auto jpeg = base::text::base64_decode((*shot)["jpegBase64"].get<std::string>());
  ASSERT_TRUE(jpeg);
  auto size = platform::media::jpeg_size(*jpeg);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->first, static_cast<std::uint32_t>(frame->right - frame->left));
  std::ofstream(dir / "window.jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                                             static_cast<std::streamsize>(jpeg->size()));
  if (const char* keep = std::getenv("KORVEL_CAPTURE_KEEP")) {
    std::filesystem::copy_file(dir / "window.jpg", std::filesystem::path(keep) / "window.jpg",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // ---- three seconds of the display ----
  // The three seconds count from the start of the capture, however long the encoder took to open.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto began = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([stop, began] {
    if (peers::poll_until([&] { return began->load(); }, peers::kWaitTimeout, 1ms)) std::this_thread::sleep_for(3s);
    stop->store(true);
  });
  windows_screen_recording::RecordingRequest recording{"clip", dir / "recording.mp4", 20'000, displays[0].id};
  auto output = windows_screen_recording::record_display(*desktop, recording, stop,
                                                         [began](const std::string&) { began->store(true); });
  stopper.join();
  ASSERT_TRUE(output) << output.error();
  EXPECT_NEAR(static_cast<double>(output->duration_ms), 3000.0, 300.0);
  const std::string probe = run_output("ffprobe -v error -show_entries format=duration,size:stream=codec_name,width,height "
                                       "-of default=noprint_wrappers=1 '" + (dir / "recording.mp4").string() + "'");
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=" + std::to_string(displays[0].width)), std::string::npos) << probe;
  auto at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_NEAR(std::stod(probe.substr(at + 9)), 3.0, 0.35) << probe;
  EXPECT_NE(probe.find("size="), std::string::npos) << probe;
  if (const char* keep = std::getenv("KORVEL_CAPTURE_KEEP")) {
    std::filesystem::copy_file(dir / "recording.mp4", std::filesystem::path(keep) / "recording.mp4",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
