#pragma once
// The records in which the adapter bridge answers: the envelope of a persistent answer, its error
// object, and the two result records ("prepare" and "signature"). The bridge writes them; this
// program only reads them, from an object (keys in any order, unknown keys skipped at every level,
// a field given twice refused when read from text) or from an array of the fields in the order
// declared below.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/fwd.hpp"
#include "base/json/read.hpp"

namespace app_lib::companion_core::adapter_bridge {

struct BridgeServerError {
  std::string message;
  std::string kind;  // must be a text; its value is not used
};

struct BridgeServerResponse {
  std::string id;
  bool ok = false;
  std::optional<base::json::Value> result;  // absent or null: none
  std::optional<BridgeServerError> error;
};

struct PromptFingerprints {
  std::string prompt;
  std::map<std::string, std::string> sections;  // ordered by name
};

struct PreparedExecution {
  std::vector<std::string> args;
  std::unordered_map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<std::string> mcp_config_path;
  std::string mcp_hash;
  std::optional<std::string> run_dir;
  base::json::Value context;  // required key; null is a value
  std::optional<PromptFingerprints> prompt_fingerprints;  // may be left out of the array form
};

struct PreparedSignature {
  std::string mcp_hash;
};

void json_read(const base::json::Node& node, BridgeServerError& out);
void json_read(const base::json::Node& node, BridgeServerResponse& out);
void json_read(const base::json::Node& node, PromptFingerprints& out);
void json_read(const base::json::Node& node, PreparedExecution& out);
void json_read(const base::json::Node& node, PreparedSignature& out);

// Readers: the record, or the reader's description of the first problem. Text readers accept
// only white space after the value; value readers take a parsed generic value (a key repeated in
// the source kept its last value there).
base::json::Result<BridgeServerResponse> read_bridge_server_response(std::string_view text);
base::json::Result<PreparedExecution> read_prepared_execution(std::string_view text);
base::json::Result<PreparedExecution> read_prepared_execution_value(const base::json::Value& value);
base::json::Result<PreparedSignature> read_prepared_signature(std::string_view text);
base::json::Result<PreparedSignature> read_prepared_signature_value(const base::json::Value& value);

}  // namespace app_lib::companion_core::adapter_bridge
