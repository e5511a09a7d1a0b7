#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "app_lib/lib/files_clipboard.hpp"
#include "shell/app.hpp"

namespace {

namespace lib = app_lib::lib;
namespace stdfs = std::filesystem;
using platform::clipboard::Bytes;
using platform::clipboard::Clipboard;
using platform::clipboard::kFormatHdrop;
using platform::clipboard::kFormatUnicodeText;

// Records the waits instead of sleeping.
struct Waits {
  std::vector<std::chrono::milliseconds> waits;
  lib::Sleep sleep() {
    return [this](std::chrono::milliseconds d) { waits.push_back(d); };
  }
};

shell::Context context() {
  shell::Context ctx;
  ctx.config.identifier = "example.test.desktop";
  return ctx;
}

shell::App app_with_windows(std::initializer_list<const char*> labels) {
  shell::App app(context());
  for (const char* label : labels) {
    shell::WindowOptions o;
    o.label = label;
    EXPECT_TRUE(app.create_window(o));
  }
  return app;
}

std::u16string to_u16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A file-drop block as another program puts it on the clipboard.
Bytes drop_block(const std::vector<std::u16string>& paths) {
  Bytes b;
  for (std::uint32_t v : {20u, 0u, 0u, 0u, 1u}) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  }
  for (const auto& p : paths) {
    for (char16_t u : p) {
      b.push_back(static_cast<std::uint8_t>(u & 0xFF));
      b.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    b.insert(b.end(), {0, 0});
  }
  b.insert(b.end(), {0, 0});
  return b;
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "korvel-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::permissions(root_, stdfs::perms::owner_all, ec);
    stdfs::remove_all(root_, ec);
  }
  stdfs::path write(const std::string& name, std::string_view content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
    return root_ / name;
  }
  stdfs::path root_;
};

// ---- file-drop block ----

TEST(HdropBuffer, SinglePathLayout) {
  const auto block = lib::build_hdrop_buffer({"C:\\a.mp4"});
  ASSERT_TRUE(block);
  const Bytes expected = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,  0, 0, 0, 0, 0,   1, 0, 0, 0,  // header
                          'C', 0, ':', 0, '\\', 0, 'a', 0, '.', 0, 'm', 0, 'p', 0, '4', 0,  // path
                          0, 0, 0, 0};
  EXPECT_EQ(*block, expected);
  EXPECT_EQ(block->size(), 40u);
}

TEST(HdropBuffer, SurrogatePairsListsAndInvalidText) {
  const auto emoji = lib::build_hdrop_buffer({"/\xF0\x9F\x98\x80"});  // U+1F600
  ASSERT_TRUE(emoji);
  EXPECT_EQ(emoji->size(), 20u + 2 * (3 + 1) + 2);
  EXPECT_EQ(Bytes(emoji->begin() + 22, emoji->begin() + 26), (Bytes{0x3D, 0xD8, 0x00, 0xDE}));

  const auto two = lib::build_hdrop_buffer({"/a", "/bc"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 20u + 2 * 3 + 2 * 4 + 2);
  EXPECT_EQ(platform::clipboard::drop_file_list(*two), (std::vector<std::u16string>{u"/a", u"/bc"}));

  EXPECT_EQ(lib::build_hdrop_buffer({})->size(), 22u);
  EXPECT_FALSE(lib::build_hdrop_buffer({"/ok", "/bad\xFF"}));
  // Paths the list could not carry as given.
  EXPECT_FALSE(lib::build_hdrop_buffer({"", "/b"}));
  EXPECT_FALSE(lib::build_hdrop_buffer({std::string("/a\0/b", 5)}));
}

// ---- reading the clipboard ----

TEST(ReadClipboardFiles, TextOnlyGivesEmptyListWithoutOpening) {
  Clipboard clipboard;
  clipboard.put_from_other_program({{kFormatUnicodeText, {'h', 0, 0, 0}}});
  Waits w;
  const auto paths = lib::read_clipboard_file_paths(clipboard, w.sleep());
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
  EXPECT_EQ(clipboard.open_attempts(), 0);
}

TEST(ReadClipboardFiles, UpToThirtyTwoFiles) {
  for (std::size_t count : {1u, 32u, 33u}) {
    std::vector<std::u16string> files;
    for (std::size_t i = 0; i < count; ++i) files.push_back(to_u16("/home/ana/f" + std::to_string(i) + ".txt"));
    Clipboard clipboard;
    clipboard.put_from_other_program({{kFormatHdrop, drop_block(files)}});
    Waits w;
    const auto paths = lib::read_clipboard_file_paths(clipboard, w.sleep());
    if (count > 32) {
      EXPECT_FALSE(paths);
    } else {
      ASSERT_TRUE(paths);
      ASSERT_EQ(paths->size(), count);
      EXPECT_EQ(paths->back(), stdfs::path("/home/ana/f" + std::to_string(count - 1) + ".txt"));
    }
    EXPECT_FALSE(clipboard.is_open());
  }
}

TEST(ReadClipboardFiles, OneBadPathSpoilsTheList) {
  const std::u16string ok = u"/home/ana/ok.txt";
  struct Case {
    const char* why;
    std::u16string bad;
  };
  const Case cases[] = {
      {"relative", u"notes.txt"},
      {"drive letter (not absolute here)", u"C:\\notes.txt"},
      {"UNC (not absolute here)", u"\\\\server\\share\\x"},
      {"tab", u"/home/a\tb"},
      {"C1 control", u"/home/a\u0085b"},
      {"DEL", u"/home/a\u007Fb"},
      {"too long", u"/" + std::u16string(4096, u'a')},
  };
  for (const auto& c : cases) {
    Clipboard clipboard;
    clipboard.put_from_other_program({{kFormatHdrop, drop_block({ok, c.bad})}});
    Waits w;
    EXPECT_FALSE(lib::read_clipboard_file_paths(clipboard, w.sleep())) << c.why;
    EXPECT_FALSE(clipboard.is_open()) << c.why;
  }
}

TEST(ReadClipboardFiles, LongestPathAndLoneSurrogate) {
  Clipboard clipboard;
  const std::u16string longest = u"/" + std::u16string(4095, u'a');
  std::u16string lone = u"/x";
  lone.push_back(static_cast<char16_t>(0xD800));
  clipboard.put_from_other_program({{kFormatHdrop, drop_block({longest, lone})}});
  Waits w;
  const auto paths = lib::read_clipboard_file_paths(clipboard, w.sleep());
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ(paths->at(0).native().size(), 4096u);
  EXPECT_EQ(paths->at(1), stdfs::path("/x\xEF\xBF\xBD"));
}

TEST(ReadClipboardFiles, RetriesWhileAnotherProgramHoldsIt) {
  for (int busy : {3, 4}) {
    Clipboard clipboard;
    clipboard.put_from_other_program({{kFormatHdrop, drop_block({u"/a"})}});
    clipboard.set_busy_for(busy);
    Waits w;
    const auto paths = lib::read_clipboard_file_paths(clipboard, w.sleep());
    EXPECT_EQ(paths.has_value(), busy < 4) << busy;
    EXPECT_EQ(clipboard.open_attempts(), 4);
    EXPECT_EQ(w.waits, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(20)));
    EXPECT_FALSE(clipboard.is_open());
  }
}

// ---- putting files on the clipboard ----

TEST(CopyFilesToClipboard, ReplacesContentsWithTheDropListOwnedByTheFirstWindow) {
  auto app = app_with_windows({"main", "display-1"});
  Clipboard clipboard;
  clipboard.put_from_other_program({{kFormatUnicodeText, {'h', 0, 0, 0}}});
  Waits w;
  ASSERT_TRUE(lib::copy_files_to_clipboard(app, {"/home/ana/a.mp4", "/home/ana/b.mp4"}, clipboard, w.sleep()));
  const auto contents = clipboard.contents();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents.at(kFormatHdrop), *lib::build_hdrop_buffer({"/home/ana/a.mp4", "/home/ana/b.mp4"}));
  EXPECT_EQ(clipboard.owner(), std::optional<std::string>("main"));
  EXPECT_FALSE(clipboard.is_open());

  const auto back = lib::read_clipboard_file_paths(clipboard, w.sleep());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<stdfs::path>{"/home/ana/a.mp4", "/home/ana/b.mp4"}));
}

TEST(CopyFilesToClipboard, FailuresLeaveItClosed) {
  const std::map<platform::clipboard::Format, Bytes> before = {{kFormatUnicodeText, {'h', 0, 0, 0}}};

  {  // no window to own the data: the clipboard is not touched
    shell::App app(context());
    Clipboard clipboard;
    clipboard.put_from_other_program(before);
    Waits w;
    EXPECT_FALSE(lib::copy_files_to_clipboard(app, {"/a.mp4"}, clipboard, w.sleep()));
    EXPECT_EQ(clipboard.open_attempts(), 0);
    EXPECT_EQ(clipboard.contents(), before);
  }
  auto app = app_with_windows({"main"});
  {  // a path that is not text
    Clipboard clipboard;
    Waits w;
    EXPECT_FALSE(lib::copy_files_to_clipboard(app, {"/a\xFF.mp4"}, clipboard, w.sleep()));
    EXPECT_EQ(clipboard.open_attempts(), 0);
  }
  {  // held by another program throughout
    Clipboard clipboard;
    clipboard.put_from_other_program(before);
    clipboard.set_busy_for(4);
    Waits w;
    EXPECT_FALSE(lib::copy_files_to_clipboard(app, {"/a.mp4"}, clipboard, w.sleep()));
    EXPECT_EQ(w.waits.size(), 3u);
    EXPECT_EQ(clipboard.contents(), before);
  }
  {  // emptying fails
    Clipboard clipboard;
    clipboard.put_from_other_program(before);
    clipboard.fail_next_empty();
    Waits w;
    EXPECT_FALSE(lib::copy_files_to_clipboard(app, {"/a.mp4"}, clipboard, w.sleep()));
    EXPECT_FALSE(clipboard.is_open());
    EXPECT_EQ(clipboard.contents(), before);
  }
  {  // setting fails after the old contents are gone
    Clipboard clipboard;
    clipboard.put_from_other_program(before);
    clipboard.fail_next_set();
    Waits w;
    EXPECT_FALSE(lib::copy_files_to_clipboard(app, {"/a.mp4"}, clipboard, w.sleep()));
    EXPECT_FALSE(clipboard.is_open());
    EXPECT_TRUE(clipboard.contents().empty());
  }
}

using CopyTask = TempFolder;

TEST_F(CopyTask, OnlyExistingNonEmptyRecordings) {
  auto app = app_with_windows({"main"});
  const auto a = write("a.mp4", "data").string();
  const auto upper = write("b.MP4", "data").string();
  const auto empty = write("empty.mp4", "").string();
  const auto audio = write("c.mp3", "data").string();
  const auto long_ext = write("d.mp4x", "data").string();
  stdfs::create_directory(root_ / "folder.mp4");
  stdfs::create_symlink(a, root_ / "link.mp4");

  struct Case {
    std::vector<std::string> paths;
    bool placed;
  };
  const Case cases[] = {
      {{a}, true},
      {{a, upper}, true},
      {{}, false},
      {std::vector<std::string>(9, a), false},
      {std::vector<std::string>(8, a), true},
      {{a, empty}, false},
      {{audio}, false},
      {{long_ext}, false},
      {{(root_ / "folder.mp4").string()}, false},
      {{(root_ / "link.mp4").string()}, false},
      {{(root_ / "missing.mp4").string()}, false},
      {{"a.mp4"}, false},
      {{a + "\n"}, false},
  };
  for (const auto& c : cases) {
    Clipboard clipboard;
    Waits w;
    EXPECT_EQ(lib::copy_files_to_clipboard_task(app, c.paths, clipboard, w.sleep()), c.placed)
        << (c.paths.empty() ? "none" : c.paths.front()) << " x" << c.paths.size();
    EXPECT_EQ(clipboard.open_attempts() > 0, c.placed);
  }
}

// ---- picker records ----

TEST(PickedFiles, KeysInOrder) {
  const auto json = lib::serialize_picked_files({{"/home/ana/a.txt", "/home/ana/b.png"}, 1});
  EXPECT_EQ(base::json::dump(json), R"({"paths":["/home/ana/a.txt","/home/ana/b.png"],"rejected":1})");
  EXPECT_EQ(base::json::dump(lib::serialize_picked_files({})), R"({"paths":[],"rejected":0})");
}

TEST(FileFilterReader, ObjectOrArray) {
  auto object = base::json::read<lib::FileFilter>(
      nlohmann::json::parse(R"({"name":"Images","extensions":["png","jpg"],"other":1})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->name, "Images");
  EXPECT_EQ(object->extensions, (std::vector<std::string>{"png", "jpg"}));

  auto array = base::json::read<lib::FileFilter>(nlohmann::json::parse(R"(["Docs",["pdf"]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->name, "Docs");

  EXPECT_EQ(base::json::read<lib::FileFilter>(nlohmann::json::parse(R"({"name":"x"})")).error(),
            "missing field `extensions`");
  EXPECT_EQ(base::json::read<lib::FileFilter>(nlohmann::json::parse(R"(["x"])")).error(),
            "invalid length 1, expected struct FileFilter with 2 elements");
  EXPECT_EQ(base::json::read<lib::FileFilter>(nlohmann::json::parse(R"("x")")).error(),
            "invalid type: string \"x\", expected struct FileFilter");
}

// ---- saving a file the page sends ----

TEST(RequestHeaderText, DecodesPercentEscapesOfPrintableHeaders) {
  struct Case {
    std::string value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"Caf%C3%A9 menu.pdf", "Caf\xC3\xA9 menu.pdf"},
      {"Caf\xC3\xA9.pdf", std::nullopt},  // raw bytes above 0x7E
      {"a\tb", "a\tb"},
      {"a\x01", std::nullopt},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%41%2f", "A/"},
      {"%FF", std::nullopt},  // not UTF-8 once decoded
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::request_header_text({{"x-file-name", c.value}}, "x-file-name"), c.text) << c.value;
  }
  const lib::RequestHeaders headers = {{"X-File-Name", "first"}, {"x-file-name", "second"}};
  EXPECT_EQ(lib::request_header_text(headers, "x-file-name"), std::optional<std::string>("first"));
  EXPECT_EQ(lib::request_header_text(headers, "x-file-extension"), std::nullopt);
}

TEST(NormalizeFileExtension, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {".PDF", "pdf"},
      {"pdf", "pdf"},
      {"  pdf \t", "pdf"},
      {"\xC2\xA0pdf\xE3\x80\x80", "pdf"},  // Unicode white space
      {"...Mp4", "mp4"},
      {"tar.gz", std::nullopt},
      {std::string(17, 'a'), std::nullopt},
      {std::string(16, 'a'), std::string(16, 'a')},
      {"", std::nullopt},
      {"...", std::nullopt},
      {" . ", std::nullopt},
      {"p-f", std::nullopt},
      {"\xC3\xA9", std::nullopt},
      {"mp3 ", "mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::normalize_file_extension(c.in), c.out) << c.in;
}

using SavedFile = TempFolder;

TEST_F(SavedFile, CreatesOrEmptiesThenWrites) {
  const auto path = root_ / "out.bin";
  ASSERT_TRUE(lib::write_saved_file(path, {'l', 'o', 'n', 'g', 'e', 'r'}));
  ASSERT_TRUE(lib::write_saved_file(path, {'a', 'b'}));
  EXPECT_EQ(base::fs::read_file(path, 100).value(), "ab");
  ASSERT_TRUE(lib::write_saved_file(path, {}));
  EXPECT_EQ(base::fs::read_file(path, 100).value(), "");

  const auto missing = lib::write_saved_file(root_ / "no" / "out.bin", {'a'});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), base::fs::system_error_text(ENOENT));
}

// A saved file is never writable by the group or others, even under a umask that allows it.
TEST_F(SavedFile, NewFileIsNotWritableByOthers) {
  const mode_t before = ::umask(0);
  const auto written = lib::write_saved_file(root_ / "shared.bin", {'a'});
  ::umask(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(stdfs::status(root_ / "shared.bin").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read | stdfs::perms::others_read);
}

TEST_F(SavedFile, SaveFileRequest) {
  auto app = app_with_windows({"main"});
  std::vector<shell::DialogRequest> requests;
  std::optional<stdfs::path> answer;
  app.set_dialog_picker([&](const shell::DialogRequest& r) {
    requests.push_back(r);
    return answer;
  });
  const std::vector<std::uint8_t> bytes = {'%', 'P', 'D', 'F'};
  const lib::RequestHeaders named = {{"x-file-name", "Caf%C3%A9 plan.pdf"}, {"x-file-extension", " .PDF"}};

  EXPECT_EQ(lib::save_file(app, "main", std::nullopt, named).error(), "There is no file to save");
  for (const lib::RequestHeaders& bad : {lib::RequestHeaders{}, lib::RequestHeaders{{"x-file-name", "  %20 "}},
                                         lib::RequestHeaders{{"x-file-name", "Caf\xC3\xA9.pdf"}}}) {
    EXPECT_EQ(lib::save_file(app, "main", bytes, bad).error(), "The file has no name");
  }
  EXPECT_TRUE(requests.empty());

  // Cancelled: false, nothing written.
  EXPECT_EQ(lib::save_file(app, "main", bytes, named).value(), false);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, shell::DialogRequest::Kind::SaveFile);
  EXPECT_EQ(requests[0].default_path, stdfs::path("Caf\xC3\xA9 plan.pdf"));
  EXPECT_EQ(requests[0].parent_window, std::optional<std::string>("main"));
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "PDF");
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"pdf"});

  answer = root_ / "plan.pdf";
  EXPECT_EQ(lib::save_file(app, "main", bytes, named).value(), true);
  EXPECT_EQ(base::fs::read_file(root_ / "plan.pdf", 100).value(), "%PDF");

  // An extension that does not clean up gives no filter; a failed write answers its text.
  answer = root_ / "missing" / "plan.tar.gz";
  const auto failed = lib::save_file(app, "main", bytes, {{"x-file-name", "plan"}, {"x-file-extension", "tar.gz"}});
  EXPECT_TRUE(requests.back().filters.empty());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), base::fs::system_error_text(ENOENT));
}

}  // namespace
