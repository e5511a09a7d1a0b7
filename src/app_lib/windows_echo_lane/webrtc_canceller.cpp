#include "app_lib/windows_echo_lane/canceller.hpp"

namespace app_lib::windows_echo_lane {

#ifndef KORVEL_HAVE_WEBRTC_APM
std::expected<std::unique_ptr<EchoCanceller>, std::string> webrtc_canceller() {
  return std::unexpected(std::string("this build has no echo canceller"));
}
#endif

}  // namespace app_lib::windows_echo_lane
