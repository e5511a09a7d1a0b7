#include "platform/clipboard.hpp"

#include <algorithm>

namespace platform::clipboard {

bool Clipboard::is_format_available(Format format) const {
  std::lock_guard lock(mutex_);
  return formats_.contains(format);
}

bool Clipboard::open(const OwnerWindow& owner) {
  std::lock_guard lock(mutex_);
  ++open_attempts_;
  if (busy_attempts_ > 0) {
    --busy_attempts_;
    return false;
  }
  if (open_) return false;
  open_ = true;
  opened_with_ = owner;
  emptied_without_owner_ = false;
  return true;
}

bool Clipboard::close() {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  open_ = false;
  opened_with_.reset();
  emptied_without_owner_ = false;
  ++close_count_;
  return true;
}

bool Clipboard::empty() {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  if (fail_empty_) {
    fail_empty_ = false;
    return false;
  }
  formats_.clear();
  owner_ = opened_with_;
  emptied_without_owner_ = !opened_with_.has_value();
  return true;
}

bool Clipboard::set_data(Format format, Bytes data) {
  std::lock_guard lock(mutex_);
  if (!open_ || emptied_without_owner_) return false;
  if (fail_set_) {
    fail_set_ = false;
    return false;
  }
  formats_[format] = std::move(data);
  return true;
}

std::optional<Bytes> Clipboard::get_data(Format format) const {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  const auto it = formats_.find(format);
  if (it == formats_.end()) return std::nullopt;
  return it->second;
}

void Clipboard::set_busy_for(int attempts) {
  std::lock_guard lock(mutex_);
  busy_attempts_ = attempts;
}

void Clipboard::put_from_other_program(std::map<Format, Bytes> formats) {
  std::lock_guard lock(mutex_);
  formats_ = std::move(formats);
  owner_.reset();
}

void Clipboard::fail_next_empty() {
  std::lock_guard lock(mutex_);
  fail_empty_ = true;
}

void Clipboard::fail_next_set() {
  std::lock_guard lock(mutex_);
  fail_set_ = true;
}

bool Clipboard::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::map<Format, Bytes> Clipboard::contents() const {
  std::lock_guard lock(mutex_);
  return formats_;
}

OwnerWindow Clipboard::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

int Clipboard::open_attempts() const {
  std::lock_guard lock(mutex_);
  return open_attempts_;
}

int Clipboard::close_count() const {
  std::lock_guard lock(mutex_);
  return close_count_;
}

Clipboard& system_clipboard() {
  static Clipboard instance;
  return instance;
}

namespace {

std::uint32_t read_u32(const Bytes& block, std::size_t offset) {
  return static_cast<std::uint32_t>(block[offset]) | static_cast<std::uint32_t>(block[offset + 1]) << 8 |
         static_cast<std::uint32_t>(block[offset + 2]) << 16 | static_cast<std::uint32_t>(block[offset + 3]) << 24;
}

}  // namespace

std::vector<std::u16string> drop_file_list(const Bytes& block) {
  std::vector<std::u16string> files;
  if (block.size() < kDropFilesHeaderBytes) return files;
  const std::size_t list_offset = read_u32(block, 0);
  const bool wide = read_u32(block, 16) != 0;
  const std::size_t unit_bytes = wide ? 2 : 1;
  if (list_offset < kDropFilesHeaderBytes || list_offset > block.size()) return files;

  std::size_t pos = list_offset;
  while (pos + unit_bytes <= block.size()) {
    std::u16string entry;
    bool terminated = false;
    while (pos + unit_bytes <= block.size()) {
      const char16_t unit = wide ? static_cast<char16_t>(block[pos] | block[pos + 1] << 8)
                                 : static_cast<char16_t>(block[pos]);
      pos += unit_bytes;
      if (unit == 0) {
        terminated = true;
        break;
      }
      entry.push_back(unit);
    }
    if (!terminated || entry.empty()) break;
    files.push_back(std::move(entry));
  }
  return files;
}

std::uint32_t drag_query_file(const Bytes& block, std::uint32_t index, char16_t* buffer,
                              std::uint32_t capacity) {
  const auto files = drop_file_list(block);
  if (index == kQueryFileCount) return static_cast<std::uint32_t>(files.size());
  if (index >= files.size()) return 0;
  const std::u16string& path = files[index];
  if (buffer == nullptr) return static_cast<std::uint32_t>(path.size());
  if (capacity == 0) return 0;
  const std::size_t copied = std::min<std::size_t>(path.size(), capacity - 1);
  std::copy_n(path.begin(), copied, buffer);
  buffer[copied] = u'\0';
  return static_cast<std::uint32_t>(copied);
}

}  // namespace platform::clipboard
