// Recovery over a folder of checkpoint journal files: the input is a set of files (pieces after
// "\n===\n"; each piece's first byte picks how the file is named, the rest is its content) written
// into a fresh folder, then scanned batch after batch as the companion does after a restart.
// Every record handed back passes the record check under its own key; one full round moves every
// unusable file aside, so the next round moves nothing.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "app_lib/companion_core/cli_runner/checkpoint/journal_store.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cp = app_lib::companion_core::cli_runner::checkpoint;
namespace fs = std::filesystem;

std::string hex_key(std::string_view seed, std::size_t index) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string key(64, '0');
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t byte = i < seed.size() ? static_cast<std::uint8_t>(seed[i]) : static_cast<std::uint8_t>(index);
    key[i] = digits[(byte + i) % 16];
  }
  return key;
}

// The file's name by the piece's first byte; empty when the piece names no usable file.
std::string file_name(std::uint8_t mode, std::string_view& content, std::size_t index) {
  switch (mode % 5) {
    case 0: {  // a record under its own key
      auto record = cp::deserialize_journal_record(content);
      return (record ? cp::journal_key(record->tuple) : hex_key(content, index)) + ".json";
    }
    case 1:  // a write cut short by a crash
      return ".tmp-" + hex_key(content, index) + "-" + hex_key(content.substr(std::min<std::size_t>(content.size(), 7)), index).substr(0, 32);
    case 2:  // a key of the right form
      return hex_key(content, index) + ".json";
    case 3: {  // a name of the input's own
      const auto end = content.find('\n');
      std::string name(content.substr(0, std::min<std::size_t>(end, 100)));
      content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
      if (name.empty() || name == "." || name == ".." || name == ".scan-cursor" || name.find('/') != std::string::npos ||
          name.find('\0') != std::string::npos)
        return {};
      return name;
    }
    default:  // a cursor's temporary file
      return ".cursor-tmp-" + hex_key(content, index).substr(0, 32);
  }
}

fs::path fresh_folder() {
  static std::atomic<unsigned> counter{0};
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path folder = base / ("korvel-fuzz-journal-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void write_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // a name the file system refuses
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = fresh_folder();
  std::size_t index = 0;
  for (std::string_view piece : fuzz::split(fuzz::text(data, size), "\n===\n")) {
    if (piece.empty()) continue;
    const auto mode = static_cast<std::uint8_t>(piece[0]);
    std::string_view content = piece.substr(1);
    const std::string name = file_name(mode, content, index++);
    if (!name.empty()) write_file(folder / name, content);
  }

  cp::ExactCloseJournalStore store(folder);
  for (int round = 0; round < 2; ++round) {
    // One round: batches until the scan has been through every file once.
    std::size_t isolated = 0;
    for (int batch = 0; batch < 8; ++batch) {
      auto scan = cp::scan_journal(store);
      fuzz::check(scan.has_value(), "a scan of a readable folder failed");
      for (const auto& [key, record] : scan->records) {
        fuzz::check(cp::journal_key(record.tuple) == key, "a record handed back under another key");
        fuzz::check(!cp::validate_journal_record(record).has_value(), "a record handed back fails its check");
        auto loaded = cp::load_journal_record(store, key);
        fuzz::check(loaded.has_value() && *loaded && **loaded == record, "a scanned record does not load again");
      }
      isolated += scan->isolated.size();
      if (!scan->more) break;
    }
    if (round == 1) fuzz::check(isolated == 0, "a second round still moved files aside");
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
