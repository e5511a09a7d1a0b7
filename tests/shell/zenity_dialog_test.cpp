// The desktop's file chooser as the shell's dialogs: the arguments it is started with, the chosen
// paths read from its output, and its exits (chosen, cancelled, failed) through a stand-in program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "peers/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/files_dialog.hpp"
#include "shell/zenity_dialog.hpp"

namespace {

namespace fs = std::filesystem;
namespace zd = shell::zenity_dialog;
using Kind = shell::DialogRequest::Kind;
using Args = std::vector<std::string>;

bool has(const Args& args, const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); }

TEST(ZenityArguments, FollowTheRequest) {
  struct Case {
    const char* what;
    shell::DialogRequest request;
    bool multiple;
    std::optional<std::uint64_t> parent;
    Args present;
    Args absent;
  };
  const std::vector<Case> cases = {
      {"one file", {Kind::OpenFile, "Attach", {}, {}, {}}, false, {},
       {"--file-selection", "--title=Attach"}, {"--multiple", "--save", "--directory", "--modal"}},
      {"several files with a filter (both letter cases, since the chooser's patterns match case)",
       {Kind::OpenFile, "", {}, {{"Images", {"png", "jpg"}}}, {}}, true, {},
       {"--multiple", "--file-filter=Images | *.png *.PNG *.jpg *.JPG"}, {}},
      {"a filter label cannot end the label early", {Kind::OpenFile, "", {}, {{"A|B", {"txt"}}}, {}}, false, {},
       {"--file-filter=A B | *.txt *.TXT"}, {}},
      {"an open dialog starts in a given folder", {Kind::OpenFile, "", fs::temp_directory_path(), {}, {}}, true, {},
       {"--filename=" + (fs::temp_directory_path() / "").string()}, {}},
      {"a folder, opened at its default", {Kind::PickFolder, "", fs::path("/srv/rec"), {}, {}}, true, {},
       {"--directory", "--filename=/srv/rec/"}, {"--multiple"}},
      {"a save suggests the name in the save folder and asks before replacing",
       {Kind::SaveFile, "", fs::path("report.pdf"), {{"PDF", {"pdf"}}}, {}}, false, {},
       {"--save", "--confirm-overwrite", "--filename=/home/u/report.pdf", "--file-filter=PDF | *.pdf *.PDF"}, {}},
      {"a suggested name's folder part is not followed", {Kind::SaveFile, "", fs::path("../../etc/x.txt"), {}, {}},
       false, {}, {"--filename=/home/u/x.txt"}, {}},
      {"nor is an absolute one", {Kind::SaveFile, "", fs::path("/etc/passwd"), {}, {}}, false, {},
       {"--filename=/home/u/passwd"}, {}},
      {"a name that only names a folder leaves the dialog in the save folder",
       {Kind::SaveFile, "", fs::path(".."), {}, {}}, false, {}, {"--filename=/home/u/"}, {}},
      {"transient for the calling window", {Kind::OpenFile, "", {}, {}, "main"}, false, 0x1c00007,
       {"--attach=29360135", "--modal"}, {}},
  };
  for (const auto& c : cases) {
    const Args args = zd::arguments(c.request, c.multiple, "|sep|", c.parent, "/home/u");
    EXPECT_TRUE(has(args, "--separator=|sep|")) << c.what;
    for (const auto& a : c.present) EXPECT_TRUE(has(args, a)) << c.what << ": missing " << a;
    for (const auto& a : c.absent) EXPECT_FALSE(has(args, a)) << c.what << ": has " << a;
  }
  // A filter without a usable extension is left out.
  const Args args = zd::arguments({Kind::OpenFile, "", {}, {{"Any", {"*", "a b"}}}, {}}, false, "|", {}, "/");
  EXPECT_TRUE(std::none_of(args.begin(), args.end(), [](const auto& a) { return a.starts_with("--file-filter"); }));
}

TEST(ZenityOutput, ReadsTheChosenPaths) {
  const std::string sep = "\n0f1e-sep\n";
  struct Case {
    const char* what;
    std::string output;
    std::vector<fs::path> paths;
  };
  const std::vector<Case> cases = {
      {"one", "/home/u/a.txt\n", {"/home/u/a.txt"}},
      {"several in order", "/a/1" + sep + "/a/2" + sep + "/a/3\n", {"/a/1", "/a/2", "/a/3"}},
      {"a name with a line break stays one path", "/a/line\nbreak" + sep + "/a/2\n", {"/a/line\nbreak", "/a/2"}},
      {"nothing", "", {}},
      {"an empty line", "\n", {}},
      {"relative and empty pieces are no chosen file", "rel" + sep + sep + "/a/2\n", {"/a/2"}},
      {"without a final line break", "/a/1", {"/a/1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(zd::chosen_paths(c.output, sep), c.paths) << c.what;
}

// A stand-in for the chooser: a script that answers as given, printing its arguments' separator
// between the paths it "chose".
class ZenityRun : public testing::Test {
 protected:
  fs::path program(const std::string& body) {
    const fs::path p = dir_ / ("zenity-" + std::to_string(++count_));
    std::ofstream(p) << "#!/bin/sh\n"
                        "for a in \"$@\"; do case \"$a\" in --separator=*) sep=\"${a#--separator=}\";; esac; done\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  peers::TempDir dir_{"korvel-zenity"};
  int count_ = 0;
};

TEST_F(ZenityRun, ChosenCancelledAndFailedAnswers) {
  const shell::DialogRequest request{Kind::OpenFile, "", {}, {}, {}};
  zd::Options options;
  options.program = program("printf '%s%s%s\\n' '/p/a\nb' \"$sep\" /p/c; exit 0");
  EXPECT_EQ(zd::run(options, request, true), (std::vector<fs::path>{"/p/a\nb", "/p/c"}));

  options.program = program("exit 1");
  EXPECT_TRUE(zd::run(options, request, true).empty()) << "a cancel is no failure";

  options.program = program("echo 'Gtk-WARNING: noise' >&2; echo 'cannot open display' >&2; exit 255");
  try {
    (void)zd::run(options, request, false);
    ADD_FAILURE() << "a failed dialog answered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the file dialog ended with exit status: 255: cannot open display");
  }

  options.program = dir_ / "missing";
  EXPECT_THROW((void)zd::run(options, request, false), std::runtime_error);
}

TEST_F(ZenityRun, InstalledOnADisplayAsBothPickers) {
  shell::Context ctx;
  ctx.config.identifier = "example.test.desktop";
  shell::App app(ctx);
  const char* before = std::getenv("DISPLAY");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(zd::install(app, {.program = program("exit 0")}));
  ::setenv("DISPLAY", ":99", 1);
  EXPECT_FALSE(zd::install(app, {.program = dir_ / "missing"}));
  EXPECT_TRUE(zd::install(app, {.program = program("printf '/p/one%s/p/two\\n' \"$sep\"")}));
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1); else ::unsetenv("DISPLAY");

  const shell::DialogRequest request{Kind::OpenFile, "", {}, {}, {}};
  EXPECT_EQ(shell::pick_files(app, request, true), (std::vector<fs::path>{"/p/one", "/p/two"}));
  EXPECT_EQ(app.pick(request), fs::path("/p/one"));
}

}  // namespace
