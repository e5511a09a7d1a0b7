// Verification of a pinned model set against `sha256sum` on the same files: a 160 MB set shaped
// like the built-in dictation model (29 MB and 131 MB), hashed in full by the folder check, and
// the status check's quick path (marker, sizes and file stamps), which must hash nothing.
//
//   bench_model_assets_bench [rounds (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/shared/model_assets/digest.hpp"
#include "app_lib/shared/model_assets/files.hpp"
#include "goal.hpp"

namespace {

namespace fs = std::filesystem;
namespace ma = app_lib::shared::model_assets;
using Clock = std::chrono::steady_clock;

ma::Asset write_random(const fs::path& folder, const std::string& name, std::size_t bytes, std::mt19937_64& rng) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  ma::Sha256 digest;
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  std::size_t left = bytes;
  while (left > 0) {
    for (auto& word : block) word = rng();
    const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    digest.update(block.data(), n);
    left -= n;
  }
  const std::string hex = digest.hex();
  return ma::Asset{name, ma::asset_url(ma::kDefaultAssetBaseUrl, hex), hex, bytes};
}

template <class F>
double median_ms(F&& run, int rounds) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto began = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path folder = fs::temp_directory_path() / ("korvel-model-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::mt19937_64 rng(72);
  ma::Manifest manifest;
  manifest.version = 1;
  manifest.files = {write_random(folder, "base-encoder.int8.onnx", 29'120'534, rng),
                    write_random(folder, "base-decoder.int8.onnx", 130'672'026, rng)};
  for (const auto& f : manifest.files) manifest.totalBytes += f.bytes;
  if (!ma::write_complete_marker(folder, manifest)) return 1;

  const std::string command = "sha256sum '" + (folder / manifest.files[0].path).string() + "' '" +
                              (folder / manifest.files[1].path).string() + "' > /dev/null";
  // Warm the page cache for both, then interleave so both see the same machine load.
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  for (int pass = 0; pass < 3; ++pass) {
    theirs.push_back(median_ms([&] { (void)std::system(command.c_str()); }, rounds));
    ours.push_back(median_ms([&] {
      if (!ma::invalid_files(folder, manifest).empty()) std::abort();
    }, rounds));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  bench::result("full verification of a 160 MB model set", ours[1], "ms");
  bench::result("sha256sum of the same files", theirs[1], "ms");
  bool met = bench::goal_ratio("SHA-256 verification of a 160 MB model set vs sha256sum (ms)", ours[1], theirs[1], 1.2,
                               bench::Better::Lower);

  // The quick status path when nothing changed: the marker, the sizes and the stamps.
  const auto before = ma::hashed_bytes();
  const auto stamps = app_lib::dictation_catalogue::file_stamps(folder, manifest.files);
  const double quick = median_ms([&] {
    if (!ma::folder_is_complete(folder, manifest)) std::abort();
    if (app_lib::dictation_catalogue::file_stamps(folder, manifest.files) != stamps) std::abort();
  }, rounds * 20);
  const double hashed = static_cast<double>(ma::hashed_bytes() - before);
  bench::result("status check on the stamp path", quick * 1000.0, "us");
  met = bench::goal_limit("bytes hashed by the stamp path of the status check", hashed,
                          static_cast<double>(manifest.totalBytes), 0) && met;
  std::error_code ec;
  fs::remove_all(folder, ec);
  return met ? 0 : 1;
}
