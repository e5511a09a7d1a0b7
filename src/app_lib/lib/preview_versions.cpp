#include "app_lib/lib/preview_versions.hpp"

#include "base/json/record.hpp"

namespace app_lib::lib {

constexpr auto json_record(const PreviewVersion*) {
  using T = PreviewVersion;
  namespace j = base::json;
  return j::record<T>("PreviewVersion", j::field<&T::version>("version"), j::field<&T::pub_date>("pub_date"),
                      j::field<&T::title>("title"));
}
KORVEL_JSON_HOOKS(PreviewVersion)

constexpr auto json_record(const PreviewVersionList*) {
  using T = PreviewVersionList;
  namespace j = base::json;
  return j::record<T>("PreviewVersionList", j::field<&T::versions>("versions"), j::field<&T::pinned>("pinned"));
}
KORVEL_JSON_HOOKS(PreviewVersionList)

std::string serialize_preview_versions(const PreviewVersionList& list) { return base::json::to_text(list); }

}  // namespace app_lib::lib
