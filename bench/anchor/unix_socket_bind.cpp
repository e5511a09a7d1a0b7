// The start-up anchor: a minimal Asio program that binds and listens on the single-instance
// socket's path and then waits, linked with nothing but the C++ runtime.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
// The build compiles Asio separately; this program carries its own copy.
#include <boost/asio/impl/src.hpp>

int main() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return 1;
  const std::filesystem::path folder = std::filesystem::path(runtime) / "ai.korvel.desktop";
  ::mkdir(folder.c_str(), 0700);
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::acceptor acceptor(
      io, boost::asio::local::stream_protocol::endpoint((folder / "instance.sock").string()));
  ::pause();
  return 0;
}
