#pragma once
// One saved dictation, as the history file keeps it and the history page receives it: all
// twelve keys always written (absent values as null, an empty list as []); on reading, unknown
// keys are ignored and the optional tail takes its defaults.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_lib/dictation_anywhere/records.hpp"
#include "base/json/read.hpp"

namespace app_lib::dictation_anywhere::history {

struct Record {
  std::string id;
  std::uint64_t created_at_ms = 0;
  std::string raw;
  std::vector<std::string> prompt_names;
  std::optional<std::string> enhanced;
  AiState ai = AiState::Off;
  std::optional<std::string> ai_code;
  DictationDeliveryState delivery = DictationDeliveryState::Pending;
  std::optional<std::string> delivery_code;
  std::uint64_t image_count = 0;
  std::vector<ScreenRecording> screen_recordings;
  std::optional<std::string> screen_recording_folder;
  bool operator==(const Record&) const = default;
};

void json_read(const base::json::Node& node, Record& out);
void json_write(base::json::Ordered& out, const Record& value);

// Compact JSON: one record, and a list of them ("[" records joined by "," "]").
std::string record_json(const Record& record);
std::string records_json(std::span<const Record> records);

// Reads a list of records (the history file's text); the reader's message on failure.
std::expected<std::vector<Record>, std::string> read_records(std::string_view text);

}  // namespace app_lib::dictation_anywhere::history
