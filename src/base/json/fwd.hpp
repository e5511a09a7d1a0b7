#pragma once
// Forward declarations of the JSON toolkit, for headers that only name its types.
//
// The toolkit:
//   base/json/text.hpp    parse() text to a Value, dump() compact text, format_float(), quote()
//   base/json/read.hpp    Node (a view the readers walk), Document (a text with positions),
//                         scalar and choice readers, the reader's message texts, command-argument
//                         texts (invalid_args, missing_required_key, bytes_payload)
//   base/json/record.hpp  declared records and choices: read<T>, read_text<T>, read_arg<T>,
//                         to_json<T>, to_text<T>, internally tagged choices (include in .cpp files)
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
