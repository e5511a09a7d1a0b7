// Program names from desktop entries on temporary trees, and the display names of programs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app_lib/companion_core/connection_app_observer/program_names.hpp"
#include "peers/temp_dir.hpp"

namespace connection_app_observer_program_names_test {

namespace co = app_lib::companion_core::connection_app_observer;
namespace fs = std::filesystem;

TEST(ProgramNames, TheDesktopEntryNamesItsProgram) {
  peers::TempDir dir("korvel-names");
  fs::create_directories(dir / "share/applications");
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "opt/editor");
  const fs::path program = dir / "opt/editor/editor";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  std::ofstream(dir / "share/applications/editor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Text\tEditor\nExec=" << program.string() << " %F\n";
  std::ofstream(dir / "share/applications/gone.desktop")
      << "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\nExec=" << (dir / "bin/gone").string() << "\n";
  app_lib::web_browser_windows::EntryFolders folders{{dir / "share"}, (dir / "bin").string()};
  EXPECT_EQ(co::exe_file_description_in(program.string(), folders), "Text\tEditor");
  // Another copy of a program of that name: named by the file name.
  EXPECT_EQ(co::exe_file_description_in("/elsewhere/editor", folders), "Text\tEditor");
  EXPECT_EQ(co::exe_file_description_in((dir / "bin/gone").string(), folders), (dir / "bin/gone").string());
  EXPECT_EQ(co::exe_file_description_in("/nowhere/tool", folders), "/nowhere/tool");
}

TEST(ProgramNames, BrowsersGoByTheirCatalogueNames) {
  EXPECT_EQ(co::app_display_name("/usr/lib/chromium/chromium"), "Chromium");
  EXPECT_EQ(co::app_display_name("/opt/google/chrome/chrome"), "Google Chrome");
  EXPECT_EQ(co::app_display_name("/nowhere/some tool"), "/nowhere/some tool");
}

}  // namespace connection_app_observer_program_names_test
