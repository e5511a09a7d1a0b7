#pragma once
// The URL lists of the URL opener: what the pages of each window group may open.
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::lib {

// Host names of the product's and the service's web sites.
inline constexpr std::string_view kProductSiteHost = "korvel.ai";
inline constexpr std::string_view kProductSiteSecondHost = "www.korvel.ai";
inline constexpr std::string_view kServiceWebHost = "app.korvel.ai";
inline constexpr std::string_view kPreviewWebHost = "preview.korvel.ai";
inline constexpr std::string_view kLocalServiceWebHost = "localhost:8001";

// The service's three web origins (production, preview, local development).
std::vector<std::string> service_web_origins();

// Patterns, in order. Every window that may open URLs also gets the common list.
std::vector<std::string> common_url_patterns();
std::vector<std::string> main_url_patterns();   // the main window and the overlays
std::vector<std::string> pin_url_patterns();    // the desktop pins
std::vector<std::string> setup_url_patterns();  // the setup window

}  // namespace app_lib::lib
