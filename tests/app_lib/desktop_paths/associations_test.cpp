// The desktop's associations as xdg-open finds them, from a fixture of the XDG folders: MIME
// types by name pattern, the default entry of a type, its program and its name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_lib/desktop_paths/associations.hpp"
#include "app_lib/desktop_paths/path_kind.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = app_lib::desktop_paths;

class Associations : public ::testing::Test {
 protected:
  Associations() : root(fs::temp_directory_path() / ("korvel-assoc-" + std::to_string(::getpid()))) {
    write("user-data/mime/globs2", "# comment\n50:text/plain:*.txt\n50:text/x-readme:README:cs\n");
    write("system/mime/globs2",
          "50:application/pdf:*.pdf\n10:text/x-log:*.log\n60:text/x-special:*.log\n55:image/x-tar-gz:*.tar.gz\n"
          "50:application/gzip:*.gz\n50:text/x-Makefile:Makefile:cs\n");
    write("bin/viewer", "#!/bin/sh\n");
    fs::permissions(root / "bin/viewer", fs::perms::owner_all);
    write("system/applications/viewer.desktop",
          "[Desktop Entry]\nType=Application\nName=Document\nExec=viewer %f\n");
    write("system/applications/files.desktop", "[Desktop Entry]\nName=Files\nExec=/usr/bin/true %U\n");
    write("user-data/applications/mail.desktop", "[Desktop Entry]\nName=Mail\nExec=viewer %u\n");
    write("system/applications/mimeinfo.cache",
          "[MIME Cache]\napplication/pdf=gone.desktop;viewer.desktop;\ntext/plain=viewer.desktop;\n");
    write("config/mimeapps.list",
          "[Added Associations]\ntext/plain=files.desktop;\n[Default Applications]\napplication/pdf=missing.desktop;\n"
          "inode/directory = files.desktop\nx-scheme-handler/mailto=mail.desktop;\n");
    folders.config = {root / "config"};
    folders.data = {root / "user-data", root / "system"};
    folders.path_list = (root / "bin").string();
  }
  ~Associations() override { fs::remove_all(root); }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  }
  fs::path root;
  paths::AssociationFolders folders;
};

TEST_F(Associations, TypesByNamePattern) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
  } cases[] = {
      {"notes.txt", "text/plain"},
      {"server.log", "text/x-special"},       // the higher weight
      {"backup.tar.gz", "image/x-tar-gz"},    // the higher weight, then the longer pattern
      {"README", "text/x-readme"},
      {"readme", std::nullopt},               // case-sensitive pattern
      {"data.bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::mime_type_for_name(c.name, folders), c.type) << c.name;
  // Case is ignored, and a later database answers what the user's does not know.
  EXPECT_EQ(paths::mime_type_for_name("Report.PDF", folders), "application/pdf");
}

TEST_F(Associations, DefaultsComeBeforeAddedAssociationsAndTheCache) {
  EXPECT_EQ(paths::default_entry("application/pdf", folders), "viewer.desktop");  // missing and gone skipped
  EXPECT_EQ(paths::default_entry("text/plain", folders), "files.desktop");
  EXPECT_EQ(paths::default_entry("inode/directory", folders), "files.desktop");
  EXPECT_EQ(paths::default_entry("image/png", folders), std::nullopt);

  EXPECT_EQ(paths::default_handler_program(".pdf", folders), root / "bin/viewer");
  EXPECT_EQ(paths::handler_for_extension(".pdf", folders), "Document");
  EXPECT_EQ(paths::handler_for_extension("MAILTO", folders), "Mail");
  EXPECT_EQ(paths::handler_for_extension(".png", folders), std::nullopt);
  EXPECT_EQ(paths::handler_for_path(root / "system", folders), "Files");
  EXPECT_EQ(paths::handler_for_path(root / "x/Report.Pdf", folders), "Document");
  EXPECT_EQ(paths::handler_for_path(root / "x/noextension", folders), std::nullopt);
}

TEST_F(Associations, ADocumentOfATrustedViewerIsOrdinaryAndOneOfAnUntrustedProgramIsNot) {
  write("docs/paper.pdf", "%PDF-1.4\n");
  write("opt/evince", "#!/bin/sh\n");
  paths::KindContext context;
  context.default_program = [&](std::string_view extension) { return paths::default_handler_program(extension, folders); };
  EXPECT_EQ(paths::file_kind(root / "docs/paper.pdf", false, context), "an unclassified file");  // "viewer" is no viewer
  write("system/applications/viewer.desktop", "[Desktop Entry]\nName=Document Viewer\nExec=" +
                                                  (root / "opt/evince").string() + " %f\n");
  EXPECT_EQ(paths::file_kind(root / "docs/paper.pdf", false, context), "an unclassified file");  // not trusted
  context.trusted_folders = {fs::canonical(root / "opt")};
  EXPECT_EQ(paths::file_kind(root / "docs/paper.pdf", false, context), std::nullopt);
}

}  // namespace
