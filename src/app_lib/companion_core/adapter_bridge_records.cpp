#include "app_lib/companion_core/adapter_bridge_records.hpp"

#include "base/json/record.hpp"

namespace app_lib::companion_core::adapter_bridge {

namespace j = base::json;

constexpr auto json_record(const BridgeServerError*) {
  using T = BridgeServerError;
  return j::record<T>("BridgeServerError", j::field<&T::message>("message"), j::field<&T::kind>("kind"));
}

constexpr auto json_record(const BridgeServerResponse*) {
  using T = BridgeServerResponse;
  return j::record<T>("BridgeServerResponse", j::field<&T::id>("id"), j::field<&T::ok>("ok"),
                      j::field<&T::result>("result"), j::field<&T::error>("error"));
}

constexpr auto json_record(const PromptFingerprints*) {
  using T = PromptFingerprints;
  return j::record<T>("PromptFingerprints", j::field<&T::prompt>("prompt"), j::field<&T::sections>("sections"));
}

constexpr auto json_record(const PreparedExecution*) {
  using T = PreparedExecution;
  return j::record<T>("PreparedExecution", j::field<&T::args>("args"), j::field<&T::env>("env"),
                      j::field<&T::cwd>("cwd"), j::field<&T::mcp_config_path>("mcp_config_path"),
                      j::field<&T::mcp_hash>("mcp_hash"), j::field<&T::run_dir>("run_dir"),
                      j::field<&T::context>("context"),
                      // The array form may end before it (seven elements).
                      j::field<&T::prompt_fingerprints>("prompt_fingerprints", j::defaulted));
}

constexpr auto json_record(const PreparedSignature*) {
  using T = PreparedSignature;
  return j::record<T>("PreparedSignature", j::field<&T::mcp_hash>("mcp_hash"));
}

void json_read(const j::Node& node, BridgeServerError& out) { j::read_declared(node, out); }
void json_read(const j::Node& node, BridgeServerResponse& out) { j::read_declared(node, out); }
void json_read(const j::Node& node, PromptFingerprints& out) { j::read_declared(node, out); }
void json_read(const j::Node& node, PreparedExecution& out) { j::read_declared(node, out); }
void json_read(const j::Node& node, PreparedSignature& out) { j::read_declared(node, out); }

j::Result<BridgeServerResponse> read_bridge_server_response(std::string_view text) {
  return j::read_text<BridgeServerResponse>(text);
}
j::Result<PreparedExecution> read_prepared_execution(std::string_view text) {
  return j::read_text<PreparedExecution>(text);
}
j::Result<PreparedExecution> read_prepared_execution_value(const j::Value& value) { return j::read<PreparedExecution>(value); }
j::Result<PreparedSignature> read_prepared_signature(std::string_view text) {
  return j::read_text<PreparedSignature>(text);
}
j::Result<PreparedSignature> read_prepared_signature_value(const j::Value& value) { return j::read<PreparedSignature>(value); }

}  // namespace app_lib::companion_core::adapter_bridge
