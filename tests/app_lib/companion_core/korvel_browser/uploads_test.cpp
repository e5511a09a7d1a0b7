// Upload files: the checks before anything leaves the computer (on temporary trees), the second
// check when a file is read (a link swapped in after the check), and the parts sent ahead to a
// scripted extension.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/uploads.hpp"
#include "base/async/test_loop.hpp"
#include "base/text/base64.hpp"
#include "fake_extension.hpp"
#include "peers/temp_dir.hpp"

namespace korvel_browser_uploads_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace up = kb::uploads;
namespace fs = std::filesystem;
using korvel_browser_fakes::FakeExtension;
using nlohmann::json;

fs::path file(const fs::path& path, std::uint64_t size, char fill = 'x') {
  fs::create_directories(path.parent_path());
  if (size <= 1'000'000) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
  } else {
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);  // sparse: sizes without the disk
  }
  return path;
}

TEST(Uploads, PrivatePlaces) {
  for (const char* p : {"C:\\Users\\Ann\\.ssh\\config", "C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Credentials\\x",
                        "D:\\vault\\Passwords.KDBX", "C:\\Users\\Ann\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\x",
                        "/home/ann/.korvel-companion/runtime-sessions/s1/t1/logs/a", "/home/ann/KeePassXC/a.txt",
                        "/home/ann/.gnupg/x", "/home/ann/.local/share/keyrings/login.keyring",
                        "/home/ann/.config/chromium/Default/Cookies", "/home/ann/.config/google-chrome/Default/x",
                        "/home/ann/.mozilla/firefox/p/key4.db", "/home/ann/.local/share/ai.korvel.desktop/korvel-browser/x",
                        "/home/ann/.config/ai.korvel.desktop/settings.json", "/home/ann/.korvel-companion/x"})
    EXPECT_TRUE(up::is_private_location(p)) << p;
  for (const char* p : {"C:\\Users\\Ann\\.sshkeys\\a", "C:\\Users\\Ann\\Documents\\User Data\\x",
                        "/home/ann/.korvel-companion/runtime-sessions/s1/t1/workspace/report.pdf", "/home/ann/a.kdbx.txt",
                        "/home/ann/Documents/chromium-notes.txt"})
    EXPECT_FALSE(up::is_private_location(p)) << p;
  EXPECT_EQ(up::display_path("\\\\?\\UNC\\server\\share\\f"), "\\\\server\\share\\f");
  EXPECT_EQ(up::display_path("\\\\?\\C:\\x"), "C:\\x");
}

TEST(Uploads, KindsOfFiles) {
  EXPECT_EQ(up::mime_type_for("/a/photo.JPG"), "image/jpeg");
  EXPECT_EQ(up::mime_type_for("/a/archive.tar.gz"), "");
  EXPECT_EQ(up::mime_type_for("/a/.bashrc"), "");
  EXPECT_EQ(up::mime_type_for("/a/b.pptx"), "application/vnd.openxmlformats-officedocument.presentationml.presentation");
}

TEST(Uploads, CheckingAStepsFiles) {
  peers::TempDir dir("korvel-uploads");
  EXPECT_EQ(up::prepare_upload({}).error(), "an upload takes 1 to 20 files");
  EXPECT_EQ(up::prepare_upload(std::vector<std::string>(21, "/nowhere")).error(), "an upload takes 1 to 20 files");
  EXPECT_EQ(up::validate_upload_path("\\\\server\\share\\a.pdf").error(),
            "\\\\server\\share\\a.pdf: Korvel does not upload from network or device paths; give a drive path like "
            "C:\\Users\\name\\file.pdf");
  EXPECT_EQ(up::validate_upload_path("//server/a.pdf").error().substr(0, 16), "//server/a.pdf: ");
  EXPECT_EQ(up::validate_upload_path("a.pdf").error(), "a.pdf: give the file's full path (on Windows, like C:\\Users\\name\\file.pdf)");
  const std::string missing = (dir / "missing.pdf").string();
  EXPECT_EQ(up::validate_upload_path(missing).error(), "there is no file " + missing);
  EXPECT_EQ(up::validate_upload_path(dir.path().string()).error(), dir.path().string() + " is not a file");

  const auto a = file(dir / "a.bin", up::kMaxFileBytes), b = file(dir / "b.bin", up::kMaxFileBytes);
  auto both = up::prepare_upload({a.string(), b.string()});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ((*both)[0], fs::canonical(a).string());
  const auto big = file(dir / "big.bin", up::kMaxFileBytes + 1);
  EXPECT_EQ(up::prepare_upload({a.string(), big.string()}).error(), big.string() + " is larger than 100 MB");
  const auto c = file(dir / "c.bin", 10);
  EXPECT_EQ(up::prepare_upload({a.string(), b.string(), c.string()}).error(),
            "the files of one upload are larger than 200 MB together; upload them in steps of their own");

  // A link into a private place is judged by where it leads, and named as the agent wrote it.
  const auto key = file(dir / "home" / ".ssh" / "id_ed25519", 5);
  fs::create_symlink(key, dir / "notes.txt");
  const std::string link = (dir / "notes.txt").string();
  EXPECT_EQ(up::validate_upload_path(link).error(),
            link + " is in a place Korvel does not upload from: keys, credentials, password vaults, browser profiles "
                   "and Korvel's own data stay on this computer");
}

TEST(Uploads, TheFileIsCheckedAgainWhenItIsRead) {
  peers::TempDir dir("korvel-uploads");
  const auto key = file(dir / "home" / ".ssh" / "id_ed25519", 5);
  const auto report = file(dir / "docs" / "report.txt", 5, 'r');
  auto checked = up::validate_upload_path(report.string());
  ASSERT_TRUE(checked);
  EXPECT_EQ(*up::read_upload_file(*checked), std::vector<std::uint8_t>(5, 'r'));

  // The file swapped for a link after the check.
  fs::remove(report);
  fs::create_symlink(key, report);
  EXPECT_TRUE(up::read_upload_file(*checked).error().starts_with(*checked + " cannot be read: "));
  // Its folder swapped for a link to a private folder that holds a file of the same name.
  fs::remove(report);
  fs::rename(dir / "docs", dir / "docs-old");
  file(dir / "home" / ".ssh" / "report.txt", 5);
  fs::create_directory_symlink(dir / "home" / ".ssh", dir / "docs");
  EXPECT_EQ(up::read_upload_file(*checked).error(),
            *checked + " is in a place Korvel does not upload from: keys, credentials, password vaults, browser "
                       "profiles and Korvel's own data stay on this computer");
  // Grown past the limit since the check.
  const auto grown = file(dir / "grown.bin", 10);
  auto grown_checked = up::validate_upload_path(grown.string());
  fs::resize_file(grown, up::kMaxFileBytes + 1);
  EXPECT_EQ(up::read_upload_file(*grown_checked).error(), *grown_checked + " is larger than 100 MB");
}

TEST(Uploads, FilesGoAheadInParts) {
  peers::TempDir dir("korvel-uploads");
  base::async::TestLoop loop;
  auto hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  FakeExtension ext(hub, loop.executor());
  ext.connect();
  ext.say_hello({{"protocol", 12}});
  ext.answer("file_part", json::object());
  loop.drain();
  auto context = std::make_shared<kb::OperationContext>();
  context->clock = &loop.clock();
  context->deadline = loop.clock().now() + std::chrono::seconds(120);
  context->host_id = ext.host_id();

  const auto whole = file(dir / "part.png", up::kPartBytes), more = file(dir / "more.txt", up::kPartBytes + 1, 'y'),
             empty = file(dir / "empty", 0);
  auto records = loop.run(up::send_upload_files(hub, context, {whole.string(), more.string(), empty.string()}));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0]["parts"], 1);
  EXPECT_EQ((*records)[0]["type"], "image/png");
  EXPECT_EQ((*records)[0]["name"], "part.png");
  EXPECT_EQ((*records)[0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ((*records)[1]["parts"], 2);
  EXPECT_EQ((*records)[1]["size"], up::kPartBytes + 1);
  EXPECT_EQ((*records)[2], (json{{"id", (*records)[2]["id"]}, {"name", "empty"}, {"parts", 1}, {"size", 0}, {"type", ""}}));
  auto parts = ext.requests_of("file_part");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2]["params"]["index"], 1);
  EXPECT_EQ(parts[2]["params"]["data"], base::text::base64_encode(std::string_view("y")));
  EXPECT_EQ(parts[3]["params"]["data"], "");
  EXPECT_NE(parts[0]["params"]["id"], parts[1]["params"]["id"]);

  // A part that fails ends the sending with its text.
  ext.on("file_part", [](const json& r) -> std::optional<json> { return json{{"id", r["id"]}, {"ok", false}, {"error", "no room"}}; });
  EXPECT_EQ(loop.run(up::send_upload_files(hub, context, {whole.string()})).error(), "no room");
}

}  // namespace korvel_browser_uploads_test
