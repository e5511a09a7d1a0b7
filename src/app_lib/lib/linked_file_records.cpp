#include "app_lib/lib/linked_file_records.hpp"

#include <cerrno>

#include "base/text/uuid.hpp"

namespace app_lib::lib {

nlohmann::ordered_json write_linked_file(const LinkedFile& file) {
  nlohmann::ordered_json out;
  out["linkId"] = file.link_id;
  out["path"] = file.path;
  out["name"] = file.name;
  out["sizeBytes"] = file.size_bytes ? nlohmann::ordered_json(*file.size_bytes) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json write_granted_link_result(const GrantedLinkResult& result) {
  nlohmann::ordered_json out;
  out["path"] = result.path;
  out["linked"] = result.linked ? write_linked_file(*result.linked) : nlohmann::ordered_json(nullptr);
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string linked_file_answer(const LinkedFile& file) { return write_linked_file(file).dump(); }

std::string_view linked_file_error_code(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
    case EINVAL:
    case ELOOP:
      return "missing";
    case EACCES:
    case EPERM:
      return "denied";
    default:
      return "failed";
  }
}

std::expected<std::string, std::string> new_link_id() {
  auto id = base::text::random_uuid();
  if (!id) return std::unexpected(std::string("failed"));
  return id->canonical();
}

std::expected<std::string, std::string> relink_link_id(const std::expected<std::string, std::string>& lookup,
                                                      const std::string& link_id) {
  if (lookup) return link_id;
  if (lookup.error() == "unknown-link") return new_link_id();
  return std::unexpected(lookup.error());
}

}  // namespace app_lib::lib
