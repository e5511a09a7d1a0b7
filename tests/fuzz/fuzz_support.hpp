#pragma once
// Helpers of the fuzz targets: the target's verdict on a broken invariant, and the input read as
// a sequence of pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace fuzz {

// A broken invariant: the message and the input are what the fuzzer keeps as the crash.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut into pieces at a separator byte sequence (the separator itself dropped), so one
// input can carry several lines, frames or files.
inline std::vector<std::string_view> split(std::string_view input, std::string_view separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = input.find(separator, start);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(start, at - start));
    start = at + separator.size();
  }
  out.push_back(input.substr(start));
  return out;
}

// Chunk sizes taken from the input's own bytes (a chunk of 1 to 64 bytes per size byte), so the
// fuzzer explores every way a stream can arrive in pieces.
inline std::vector<std::string_view> chunks(std::string_view input, std::string_view sizes) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (pos < input.size()) {
    std::size_t n = sizes.empty() ? input.size() : static_cast<std::uint8_t>(sizes[i++ % sizes.size()]) % 64 + 1;
    out.push_back(input.substr(pos, n));
    pos += out.back().size();
  }
  return out;
}

// Log records are formatted (their formatting is code the input reaches) and dropped.
inline void discard_logs() {
  base::log::set_sink([](const base::log::Record&) {});
}

}  // namespace fuzz
