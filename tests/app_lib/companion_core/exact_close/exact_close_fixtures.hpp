#pragma once
// Valid exact-close values for tests, written once: a tuple, its grant and journal records in
// each phase, built from readable UUIDs.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/checkpoint/journal_record.hpp"
#include "app_lib/companion_core/exact_close/records.hpp"

namespace exact_close_fixtures {

namespace ec = app_lib::companion_core::exact_close;
namespace ck = app_lib::companion_core::cli_runner::checkpoint;

// "0000000n-0000-4000-8000-00000000000n"
inline std::string uuid_text(int n) {
  const std::string digit = std::to_string(n % 10);
  return "0000000" + digit + "-0000-4000-8000-00000000000" + digit;
}

inline ec::CanonicalUuid uuid(int n) {
  return *ck::parse_canonical_uuid(uuid_text(n), nullptr);
}

inline nlohmann::json grant_json(std::string cli_session_id = "session-1", std::uint64_t close_generation = 3) {
  return {{"protocol_version", 2},
          {"conversation_id", uuid_text(1)},
          {"runtime_session_id", uuid_text(2)},
          {"cli_session_id", std::move(cli_session_id)},
          {"execution_id", uuid_text(3)},
          {"runtime_generation", 7},
          {"close_generation", close_generation},
          {"project_id", uuid_text(4)},
          {"space_id", uuid_text(5)},
          {"project_agent_id", uuid_text(6)}};
}

inline ec::ExactCloseTuple tuple(std::string cli_session_id = "session-1", std::uint64_t close_generation = 3) {
  return ec::ExactCloseTuple{uuid(1), uuid(2), std::move(cli_session_id), uuid(3), 7, close_generation,
                             uuid(4), uuid(5), uuid(6)};
}

inline ck::ExactCloseJournalRecord requested(ec::ExactCloseTuple t = tuple()) {
  ck::ExactCloseJournalRecord r;
  r.tuple = std::move(t);
  r.updated_at_unix_ms = 1000;
  return r;
}

inline const std::string kDigest(64, 'a');

// Finalized at the service, summary stored, extraction pending.
inline ck::ExactCloseJournalRecord awaiting_extraction(ec::ExactCloseTuple t = tuple()) {
  ck::ExactCloseJournalRecord r = requested(std::move(t));
  r.phase = ck::JournalPhase::awaiting_extraction;
  r.summary = "The summary.";
  r.close.close_id = uuid(7);
  r.close.status = ec::CloseStatus::finalized;
  r.close.memory_entry_id = uuid(8);
  r.close.summary_digest = kDigest;
  r.close.extraction_status = ec::ExtractionStatus::pending;
  return r;
}

// Extraction running under a lease of attempt 1.
inline ck::ExactCloseJournalRecord running(ec::ExactCloseTuple t = tuple()) {
  ck::ExactCloseJournalRecord r = awaiting_extraction(std::move(t));
  r.close.extraction_status = ec::ExtractionStatus::running;
  r.close.extraction_attempt_count = 1;
  r.lease = ck::LeaseMetadata{uuid(7), uuid(9), 1, "2026-12-17T10:00:00Z"};
  return r;
}

}  // namespace exact_close_fixtures
