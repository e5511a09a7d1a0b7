// What an installed application starts, from its desktop entry on a temporary tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app_lib/windows_com/installed_app_target.hpp"
#include "peers/temp_dir.hpp"

namespace windows_com_installed_app_target_test {

namespace fs = std::filesystem;
namespace wc = app_lib::windows_com;

TEST(InstalledAppTarget, AProgramStartedWithoutArgumentsOfItsOwn) {
  peers::TempDir tmp("korvel-app-target");
  const fs::path data = tmp / "share";
  fs::create_directories(data / "applications");
  const fs::path program = tmp / "bin" / "Editor";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  auto entry = [&](const std::string& id, const std::string& exec) {
    std::ofstream(data / "applications" / id) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec << "\n";
  };
  entry("editor.desktop", program.string() + " %F");
  entry("sandboxed.desktop", program.string() + " --profile work %U");
  entry("missing.desktop", (tmp / "bin" / "gone").string());
  app_lib::windows_desktop_windows::clear_installed_apps_cache();
  app_lib::windows_desktop_windows::AppServices services;
  services.folders = [&] {
    platform::desktop::XdgFolders f;
    f.data_dirs = {data};
    f.home = tmp / "home";
    return f;
  };
  EXPECT_EQ(wc::resolve_app(services, "editor.desktop"), (wc::AppTarget{"editor.desktop", program.string()}));
  EXPECT_EQ(wc::resolve_app(services, "sandboxed.desktop").exe, std::nullopt);
  EXPECT_EQ(wc::resolve_app(services, "missing.desktop").exe, std::nullopt);
  EXPECT_EQ(wc::resolve_app(services, "nothing.desktop"), (wc::AppTarget{"nothing.desktop", std::nullopt}));
  app_lib::windows_desktop_windows::clear_installed_apps_cache();
}

}  // namespace windows_com_installed_app_target_test
