#pragma once
// dump() into a buffer the caller keeps or has sized (see text.hpp for the form written), for
// writers of many alike values that would otherwise grow each text step by step.
#include <string>

#include "base/json/fwd.hpp"

namespace base::json {

// Appends the compact text of `value` to `out`.
void dump_to(std::string& out, const Value& value);

}  // namespace base::json
