#pragma once
// Forward declarations of the JSON toolkit, for headers that only name its types.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace base::json {

// Generic values: objects keep their keys in ascending byte order.
using Value = nlohmann::json;
// Records written for the web UI: keys in declaration order.
using Ordered = nlohmann::ordered_json;

// A value or the reader's (or writer's) error text.
template <class T>
using Result = std::expected<T, std::string>;

class Node;
class Document;
struct ReadError;

}  // namespace base::json
