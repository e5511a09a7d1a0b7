// The one unit that compiles the JSON value types; every other unit sees them as extern
// templates through the precompiled header.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
