#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_lib/claude_app_shortcuts/package_entry.hpp"
#include "app_lib/companion_core/desktop_browser_tabs.hpp"
#include "app_lib/companion_core/desktop_view_moved.hpp"
#include "app_lib/companion_core/presentation_delivery/delivery_error.hpp"
#include "app_lib/onboarding_tray_panel/open_event.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "peers/temp_dir.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib;

TEST(HexDigests, EncodeAndDigest) {
  std::string out = "x";
  companion_core::desktop_browser_tabs::hex_encode(std::string("\x00\x0f\xff", 3), out);
  EXPECT_EQ(out, "x000fff");
  using companion_core::desktop_browser_tabs::sha256_hex;
  EXPECT_EQ(sha256_hex("", ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("ab", "c"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("a", "bc"), sha256_hex("abc", ""));
}

TEST(PresentationAckErrors, TextsKindsAndTheAcknowledgementResult) {
  using companion_core::presentation_delivery::PresentationDeliveryError;
  using Kind = PresentationDeliveryError::Kind;
  using companion_core::presentation_delivery::commands::acknowledgement_result;
  EXPECT_FALSE(acknowledgement_result(std::nullopt));
  EXPECT_FALSE(acknowledgement_result(PresentationDeliveryError{Kind::AlreadyRecorded}));
  EXPECT_EQ(PresentationDeliveryError{Kind::AlreadyRecorded}.text(), "presentation acknowledgement was already recorded");
  EXPECT_EQ(PresentationDeliveryError{Kind::AlreadyRecorded}.receiver_kind(), "presentation_duplicate");
  EXPECT_EQ(acknowledgement_result(PresentationDeliveryError{Kind::WrongDisplay}),
            "presentation acknowledgement came from the wrong display");
  auto blank = PresentationDeliveryError::paint_failed("", "");
  EXPECT_EQ(blank.text(), "presentation step  failed to paint: ");
  EXPECT_EQ(blank.http_status(), 422u);
  EXPECT_EQ(PresentationDeliveryError::paint_failed("s \"1\"\n", "x").text(), "presentation step s \"1\"\n failed to paint: x");
  EXPECT_EQ(PresentationDeliveryError{Kind::FirstPaintTimeout}.text().size(), 263u);
  EXPECT_EQ(PresentationDeliveryError{Kind::FirstPaintTimeout}.http_status(), 504u);
  EXPECT_EQ(PresentationDeliveryError{Kind::Cancelled}.http_status(), 409u);
  EXPECT_EQ(PresentationDeliveryError{Kind::NotFinalStep}.receiver_kind(), "presentation_ack_rejected");
  EXPECT_EQ(PresentationDeliveryError{Kind::StaleOwnerEpoch}.http_status(), 400u);
}

TEST(ClaudePackageEntry, NamePrefixIsExact) {
  peers::TempDir dir;
  auto passes = [&](const std::string& name) {
    std::ofstream(dir / name).put('x');
    return claude_app_shortcuts::is_claude_package_entry(std::filesystem::directory_entry(dir / name));
  };
  EXPECT_TRUE(passes("Claude_"));
  EXPECT_TRUE(passes("Claude_pzs8sxrjxfjjc"));
  EXPECT_TRUE(passes("Claude_x\xed\xa0\x80"));  // a broken sequence after the prefix
  for (const char* name : {"Claude", "Claude-x", "claude_x", "CLAUDE_x", " Claude_x"}) EXPECT_FALSE(passes(name)) << name;
}

TEST(TrayPanelOpen, PayloadText) {
  onboarding_tray_panel::TrayPanelOpenPayload payload{{3, 10.5, 20, 300, 40}, true, "r1"};
  auto [name, json] = onboarding_tray_panel::build_tray_panel_open_event("tray-panel-open", payload);
  EXPECT_EQ(name, "tray-panel-open");
  EXPECT_EQ(json, R"({"displayId":3,"x":10.5,"y":20.0,"width":300.0,"height":40.0,"forceOpen":true,"requestId":"r1"})");
  EXPECT_EQ(json.size(), 95u);
  payload.anchor.x = std::numeric_limits<double>::infinity();
  payload.requestId = "a\"b\\";
  auto odd = onboarding_tray_panel::build_tray_panel_open_event("tray-panel-open", payload).second;
  EXPECT_EQ(odd, R"({"displayId":3,"x":null,"y":20.0,"width":300.0,"height":40.0,"forceOpen":true,"requestId":"a\"b\\"})");
  EXPECT_EQ(nlohmann::json::parse(odd)["requestId"], "a\"b\\");
}

TEST(TitleCounter, CounterPrefixIsNoChangeOfView) {
  using companion_core::desktop_view_moved::title_without_counter;
  EXPECT_EQ(title_without_counter("(3) Inbox"), "Inbox");
  EXPECT_EQ(title_without_counter("  (99+)   Inbox "), "Inbox");
  EXPECT_EQ(title_without_counter("() Inbox"), "() Inbox");
  EXPECT_EQ(title_without_counter("(3a) Inbox"), "(3a) Inbox");
  EXPECT_EQ(title_without_counter("(4)"), "");
}

TEST(ProcessWords, StemsControlTypesAndTheAppArgument) {
  using namespace windows_desktop_windows;
  EXPECT_EQ(file_stem("C:\\Program Files\\App\\app.exe"), "app");
  EXPECT_EQ(file_stem("/usr/bin/Foo.Bar.bin"), "Foo.Bar");
  EXPECT_EQ(file_stem(".hidden"), ".hidden");
  EXPECT_EQ(file_stem("/"), "/");
  EXPECT_EQ(control_type_name(50033), "Pane");
  EXPECT_EQ(control_type_name(50000), "Button");
  EXPECT_EQ(control_type_name(50040), "AppBar");
  EXPECT_EQ(control_type_name(60000), "ControlType60000");
  EXPECT_EQ(app_target_word("  Current App "), "frontmost");
  EXPECT_EQ(app_target_word(std::nullopt), "frontmost");
  EXPECT_EQ(app_target_word("  "), "frontmost");
  EXPECT_EQ(app_target_word("Notepad"), "notepad");
}

}  // namespace

namespace {

TEST(ApplicationsOfWindows, ShortcutFolderAndIds) {
  using namespace app_lib::windows_desktop_windows;
  AppShortcutTarget tool{"Vendor.Tool", "C:\\Apps\\Tool\\tool.exe"};
  auto image = [](std::string path) { return ProcessFacts{std::nullopt, std::nullopt, std::move(path)}; };
  EXPECT_TRUE(app_matches_process(tool, image("c:\\apps\\tool\\bin\\TOOL.EXE")));
  EXPECT_TRUE(app_matches_process(tool, image("C:/Apps/Tool/tool.exe")));
  EXPECT_FALSE(app_matches_process(tool, image("C:\\Apps\\Toolbox\\tool.exe")));
  EXPECT_TRUE(app_matches_process(AppShortcutTarget{"/usr/share/apps/tool", "/opt/Tool/tool"}, image("/opt/tool/libexec/tool")));
  AppShortcutTarget profile{"Browser.Profile2", std::nullopt};
  EXPECT_FALSE(app_matches_process(profile, image("C:\\Browser\\browser.exe")));
  EXPECT_TRUE(app_matches_process(profile, ProcessFacts{std::nullopt, "browser.profile2", std::nullopt}));
  EXPECT_TRUE(is_not_firefox("C:\\Program Files\\Google\\chrome.exe"));
  EXPECT_FALSE(is_not_firefox("C:\\Program Files\\Mozilla\\FIREFOX.EXE"));
  EXPECT_FALSE(is_not_firefox("/usr/lib/firefox/firefox"));
  AppExecutableSpec spec{"c:\\users\\me\\appdata\\local\\coder\\", "coder.exe"};
  EXPECT_TRUE(path_matches_spec("C:/Users/Me/AppData/Local/Coder/app-1.2/Coder.exe", spec));
  EXPECT_FALSE(path_matches_spec("C:/Users/Me/AppData/Local/Coder/coder.exe.bak", spec));
  EXPECT_FALSE(path_matches_spec("D:/Coder/coder.exe", spec));
  EXPECT_EQ(file_stem("C:\\"), "C:\\");
}

}  // namespace

namespace {

TEST(ProcessesOfImages, EarliestInstanceOfTheSameExecutable) {
  peers::TempDir proc;
  auto process = [&](std::string pid, std::string exe, std::string start) {
    std::filesystem::create_directories(proc / pid);
    std::filesystem::create_symlink(exe, proc / pid / "exe");
    std::ofstream(proc / pid / "stat") << pid << " (a (b) c) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << start
                                        << " 1000 10\n";
  };
  process("300", "/opt/Browser/browser", "5000");
  process("301", "/opt/Browser/browser", "4000");
  process("302", "/opt/Other/browser", "100");       // the same name in another folder
  process("303", "/opt/browser/browser (deleted)", "4500");  // ASCII case of the path ignored
  process("304", "/opt/Browser/browser2", "10");
  std::filesystem::create_directories(proc / "self");
  auto earliest = app_lib::windows_desktop_windows::earliest_process_of_image("browser", "/opt/BROWSER/browser",
                                                                              proc.path().string());
  ASSERT_TRUE(earliest);
  EXPECT_EQ(*earliest, (std::pair<std::uint64_t, std::uint32_t>{4000, 301}));
  EXPECT_FALSE(app_lib::windows_desktop_windows::earliest_process_of_image("nothing", "/x/nothing", proc.path().string()));
}

TEST(CoveringApp, WindowOfAnotherProgramOverTheCentre) {
  desktop_test::SimDesktop s;
  s.process(5, "editor");
  s.process(6, "Music");
  s.window(5, "doc", {0, 0, 400, 400});
  auto player = s.window(6, "player", {150, 150, 300, 300});
  using app_lib::windows_desktop_windows::covering_app_at;
  EXPECT_EQ(covering_app_at(s.d, 5, 0, 0, 400, 400), "Music");
  EXPECT_FALSE(covering_app_at(s.d, 5, 0, 0, 200, 200));  // the centre (100, 100) is on its own window
  EXPECT_FALSE(covering_app_at(s.d, 5, 0, 0, std::numeric_limits<double>::infinity(), 10));
  EXPECT_FALSE(covering_app_at(s.d, 5, 1000, 1000, 10, 10));  // no window there
  s.d.minimize(player);
  EXPECT_FALSE(covering_app_at(s.d, 5, 0, 0, 400, 400));
  s.d.restore(player);
  s.d.set_process(6, {std::unexpected(std::string("gone")), std::nullopt});
  EXPECT_EQ(covering_app_at(s.d, 5, 0, 0, 400, 400), "another window");
}

}  // namespace
