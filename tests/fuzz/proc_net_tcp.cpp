// The kernel's TCP table (/proc/net/tcp) as the port-holder search reads it: the first two bytes
// are the port asked for (big-endian), the rest the table. Every listener found is a row of the
// table, so there are never more of them than lines, and each inode is a number of the table.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "platform/proc_net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view table = fuzz::text(data + 2, size - 2);
  const auto inodes = platform::proc_net::listener_inodes(table, port);
  const auto lines = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n'));
  fuzz::check(inodes.size() <= lines, "more listeners than rows after the heading");
  for (std::uint64_t inode : inodes) {
    fuzz::check(inode != 0, "a listener without inode");
    fuzz::check(table.find(std::to_string(inode)) != std::string_view::npos, "an inode the table does not hold");
  }
  return 0;
}
