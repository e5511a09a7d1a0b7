#pragma once
// The system clipboard, as an in-memory model shaped like the Windows clipboard the program's
// logic is written against: numbered formats holding bytes, one holder at a time between open
// and close, an owner window that empty() hands the contents to. Other programs are simulated:
// a test can make the clipboard busy (held by someone else) for a number of open attempts, put
// data on it as another program would, or make the next empty or set fail.
//
// Also the reader of file-drop blocks (the DROPFILES layout of the CF_HDROP format), standing in
// for the shell's query of a dropped file list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::clipboard {

using Format = std::uint32_t;
inline constexpr Format kFormatText = 1;         // CF_TEXT
inline constexpr Format kFormatUnicodeText = 13; // CF_UNICODETEXT
inline constexpr Format kFormatHdrop = 15;       // CF_HDROP

using Bytes = std::vector<std::uint8_t>;
// A window as the clipboard knows it: its label.
using OwnerWindow = std::optional<std::string>;

class Clipboard {
 public:
  // ---- the operations a program calls ----
  // Whether data of the format is on the clipboard; needs no open clipboard.
  bool is_format_available(Format format) const;
  // Opens the clipboard for the calling program, associated with `owner` (or with none). Fails
  // while it is open already or busy.
  bool open(const OwnerWindow& owner);
  // Closes the clipboard that open() opened; false when it was not open.
  bool close();
  // Empties the clipboard; the window given to open() becomes its owner. Needs it open.
  bool empty();
  // Places data of a format. Needs it open, and emptied by a caller that gave an owner window
  // (the system refuses data from an emptied clipboard without owner).
  bool set_data(Format format, Bytes data);
  // The data of a format. Needs it open.
  std::optional<Bytes> get_data(Format format) const;

  // ---- the simulated rest of the system ----
  // Another program holds the clipboard for the next `attempts` calls of open().
  void set_busy_for(int attempts);
  // Another program replaces the contents with these formats (no open needed).
  void put_from_other_program(std::map<Format, Bytes> formats);
  // The next empty() / set_data() fails.
  void fail_next_empty();
  void fail_next_set();

  // ---- what tests read ----
  bool is_open() const;
  std::map<Format, Bytes> contents() const;
  OwnerWindow owner() const;
  int open_attempts() const;
  int close_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<Format, Bytes> formats_;
  bool open_ = false;
  OwnerWindow opened_with_;
  OwnerWindow owner_;
  bool emptied_without_owner_ = false;
  int busy_attempts_ = 0;
  bool fail_empty_ = false;
  bool fail_set_ = false;
  int open_attempts_ = 0;
  int close_count_ = 0;
};

// The process-wide clipboard; it starts empty.
Clipboard& system_clipboard();

// ---- file-drop blocks (CF_HDROP) ----
// The block starts with the 20-byte DROPFILES header: the offset of the path list (u32), the
// drop point (two i32), the non-client flag and the wide flag (two 32-bit booleans), all
// little-endian. The list holds zero-terminated paths and ends with an empty one; with the wide
// flag the paths are UTF-16 code units, otherwise single bytes (each taken as one code unit).
inline constexpr std::size_t kDropFilesHeaderBytes = 20;
// The file list of a file-drop block: each entry as its code units, without terminator. An entry
// that runs to the end of the block without its terminator is not part of the list; a block too
// short for its header, or whose list offset lies outside it, holds no files.
std::vector<std::u16string> drop_file_list(const Bytes& block);

// The index that asks for the number of files.
inline constexpr std::uint32_t kQueryFileCount = 0xFFFFFFFF;

// The shell's query of a file-drop block: with kQueryFileCount the number of files; with a file
// index and no buffer the length of that path in code units without terminator; with a buffer
// the path copied into it (at most capacity - 1 units, then a zero) and the number of units
// copied. 0 for an index outside the list.
std::uint32_t drag_query_file(const Bytes& block, std::uint32_t index, char16_t* buffer,
                              std::uint32_t capacity);

}  // namespace platform::clipboard
