#include "app_lib/companion_core/korvel_browser/catalogue.hpp"

#include <array>
#include <system_error>

#include "platform/known_folders.hpp"

namespace app_lib::companion_core::korvel_browser {
namespace {

namespace fs = std::filesystem;
using sv = std::string_view;
using Form = WindowsData::Form;

constexpr std::array<sv, 1> kGoogle = {"Google LLC"};
constexpr std::array<sv, 1> kMicrosoft = {"Microsoft Corporation"};
constexpr std::array<sv, 1> kBrave = {"Brave Software, Inc."};
constexpr std::array<sv, 2> kArc = {"The Browser Company of New York Inc.", "The Browser Company of New York, Inc."};
constexpr std::array<sv, 1> kDebian = {"Debian"};

constexpr std::array<sv, 1> kChromeExe = {"/opt/google/chrome/chrome"};
constexpr std::array<sv, 1> kChromeBetaExe = {"/opt/google/chrome-beta/chrome"};
constexpr std::array<sv, 1> kChromeDevExe = {"/opt/google/chrome-unstable/chrome"};
constexpr std::array<sv, 1> kChromiumExe = {"/usr/lib/chromium/chromium"};
constexpr std::array<sv, 1> kEdgeExe = {"/opt/microsoft/msedge/msedge"};
constexpr std::array<sv, 1> kEdgeBetaExe = {"/opt/microsoft/msedge-beta/msedge"};
constexpr std::array<sv, 1> kEdgeDevExe = {"/opt/microsoft/msedge-dev/msedge"};
constexpr std::array<sv, 1> kBraveExe = {"/opt/brave.com/brave/brave"};
constexpr std::array<sv, 1> kBraveBetaExe = {"/opt/brave.com/brave-beta/brave"};
constexpr std::array<sv, 1> kBraveNightlyExe = {"/opt/brave.com/brave-nightly/brave"};

constexpr WindowsData local(sv folder) { return WindowsData{Form::local, {}, folder}; }

const std::array<BrowserDescriptor, 15> kRows = {{
    {BrowserId::safari, "Safari", "Safari", MacSigning::apple, "", "com.apple.Safari", std::nullopt, std::nullopt,
     {}, std::nullopt, std::nullopt, {}, {}},
    {BrowserId::chrome, "Chrome", "Google Chrome", MacSigning::team, "EQHXZ8M8AV", "com.google.Chrome",
     "Google/Chrome", "chrome.exe", kGoogle, local("Google\\Chrome"), "google-chrome", kChromeExe, kGoogle},
    {BrowserId::chrome_beta, "Chrome Beta", "Google Chrome Beta", MacSigning::team, "EQHXZ8M8AV",
     "com.google.Chrome.beta", "Google/Chrome Beta", "chrome.exe", kGoogle, local("Google\\Chrome Beta"),
     "google-chrome-beta", kChromeBetaExe, kGoogle},
    {BrowserId::chrome_dev, "Chrome Dev", "Google Chrome Dev", MacSigning::team, "EQHXZ8M8AV",
     "com.google.Chrome.dev", "Google/Chrome Dev", "chrome.exe", kGoogle, local("Google\\Chrome Dev"),
     "google-chrome-unstable", kChromeDevExe, kGoogle},
    {BrowserId::chrome_canary, "Chrome Canary", "Google Chrome Canary", MacSigning::team, "EQHXZ8M8AV",
     "com.google.Chrome.canary", "Google/Chrome Canary", "chrome.exe", kGoogle, local("Google\\Chrome SxS"),
     std::nullopt, {}, {}},
    {BrowserId::chromium, "Chromium", "Chromium", MacSigning::none, "", "org.chromium.Chromium", "Chromium",
     "chrome.exe", {}, local("Chromium"), "chromium", kChromiumExe, kDebian},
    {BrowserId::edge, "Microsoft Edge", "Microsoft Edge", MacSigning::team, "UBF8T346G9", "com.microsoft.edgemac",
     "Microsoft Edge", "msedge.exe", kMicrosoft, local("Microsoft\\Edge"), "microsoft-edge", kEdgeExe, kMicrosoft},
    {BrowserId::edge_beta, "Microsoft Edge Beta", "Microsoft Edge Beta", MacSigning::team, "UBF8T346G9",
     "com.microsoft.edgemac.Beta", "Microsoft Edge Beta", "msedge.exe", kMicrosoft, local("Microsoft\\Edge Beta"),
     "microsoft-edge-beta", kEdgeBetaExe, kMicrosoft},
    {BrowserId::edge_dev, "Microsoft Edge Dev", "Microsoft Edge Dev", MacSigning::team, "UBF8T346G9",
     "com.microsoft.edgemac.Dev", "Microsoft Edge Dev", "msedge.exe", kMicrosoft, local("Microsoft\\Edge Dev"),
     "microsoft-edge-dev", kEdgeDevExe, kMicrosoft},
    {BrowserId::edge_canary, "Microsoft Edge Canary", "Microsoft Edge Canary", MacSigning::team, "UBF8T346G9",
     "com.microsoft.edgemac.Canary", "Microsoft Edge Canary", "msedge.exe", kMicrosoft,
     local("Microsoft\\Edge SxS"), std::nullopt, {}, {}},
    {BrowserId::brave, "Brave", "Brave Browser", MacSigning::team, "KL8N8XSYF4", "com.brave.Browser",
     "BraveSoftware/Brave-Browser", "brave.exe", kBrave, local("BraveSoftware\\Brave-Browser"),
     "BraveSoftware/Brave-Browser", kBraveExe, kBrave},
    {BrowserId::brave_beta, "Brave Beta", "Brave Browser Beta", MacSigning::team, "KL8N8XSYF4",
     "com.brave.Browser.beta", "BraveSoftware/Brave-Browser-Beta", "brave.exe", kBrave,
     local("BraveSoftware\\Brave-Browser-Beta"), "BraveSoftware/Brave-Browser-Beta", kBraveBetaExe, kBrave},
    {BrowserId::brave_nightly, "Brave Nightly", "Brave Browser Nightly", MacSigning::team, "KL8N8XSYF4",
     "com.brave.Browser.nightly", "BraveSoftware/Brave-Browser-Nightly", "brave.exe", kBrave,
     local("BraveSoftware\\Brave-Browser-Nightly"), "BraveSoftware/Brave-Browser-Nightly", kBraveNightlyExe, kBrave},
    {BrowserId::arc, "Arc", "Arc", MacSigning::team, "S6N382Y83G", "company.thebrowser.Browser", "Arc/User Data",
     "arc.exe", kArc, WindowsData{Form::package, "TheBrowserCompany.Arc_", "Arc\\User Data"}, std::nullopt, {}, {}},
    {BrowserId::dia, "Dia", "Dia", MacSigning::team, "S6N382Y83G", "company.thebrowser.dia", "Dia/User Data",
     std::nullopt, {}, std::nullopt, std::nullopt, {}, {}},
}};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// A Windows relative folder ("Google\Chrome") as path components.
fs::path windows_relative(std::string_view folder) {
  fs::path out;
  std::size_t start = 0;
  while (start <= folder.size()) {
    std::size_t end = folder.find('\\', start);
    if (end == std::string_view::npos) end = folder.size();
    if (end > start) out /= std::string(folder.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::span<const BrowserDescriptor> catalogue() { return kRows; }

const BrowserDescriptor& descriptor(BrowserId id) { return kRows[static_cast<std::size_t>(id)]; }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const BrowserDescriptor* find_browser(std::string_view name) {
  for (const auto& row : kRows)
    if (row.windows_exe && ascii_equal_ignoring_case(row.app_name, name)) return &row;
  return nullptr;
}

bool is_served(const BrowserDescriptor& row) { return row.windows_exe.has_value() && !row.publishers.empty(); }

bool is_served_here(const BrowserDescriptor& row) {
  return !row.linux_executables.empty() && !row.linux_publishers.empty();
}

std::optional<fs::path> user_data_folder(const BrowserDescriptor& row, const fs::path& local_app_data) {
  if (!row.windows_exe || !row.windows_data) return std::nullopt;
  const WindowsData& data = *row.windows_data;
  fs::path path;
  if (data.form == Form::local) {
    path = local_app_data / windows_relative(data.folder) / "User Data";
  } else {
    std::error_code ec;
    fs::directory_iterator it(local_app_data / "Packages", ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      const std::string name = it->path().filename().string();
      if (is_folder(it->path()) && starts_with_ignoring_case(name, data.package_prefix)) {
        found = it->path();
        break;
      }
    }
    if (!found) return std::nullopt;
    path = *found / "LocalCache" / "Local" / windows_relative(data.folder);
  }
  if (!is_folder(path)) return std::nullopt;
  return path;
}

std::optional<fs::path> linux_user_data_folder(const BrowserDescriptor& row, const fs::path& config_home) {
  if (!row.linux_config_folder) return std::nullopt;
  fs::path path = config_home / std::string(*row.linux_config_folder);
  if (!is_folder(path)) return std::nullopt;
  return path;
}

std::vector<const BrowserDescriptor*> installed_browsers_in(const fs::path& config_home) {
  std::vector<const BrowserDescriptor*> out;
  for (const auto& row : kRows)
    if (is_served_here(row) && linux_user_data_folder(row, config_home)) out.push_back(&row);
  return out;
}

std::vector<const BrowserDescriptor*> installed_browsers() {
  auto config = platform::known_folders().get(platform::KnownFolder::RoamingAppData);
  if (!config) return {};
  return installed_browsers_in(*config);
}

const BrowserDescriptor* browser_for_executable(const fs::path& path) {
  for (const auto& row : kRows)
    for (sv exe : row.linux_executables)
      if (path == fs::path(std::string(exe))) return &row;
  const std::string name = path.filename().string();
  if (name == "chromium") return &descriptor(BrowserId::chromium);
  if (name == "chrome") return &descriptor(BrowserId::chrome);
  if (name == "msedge") return &descriptor(BrowserId::edge);
  if (name == "brave") return &descriptor(BrowserId::brave);
  return nullptr;
}

}  // namespace app_lib::companion_core::korvel_browser
