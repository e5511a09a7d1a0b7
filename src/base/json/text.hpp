#pragma once
// JSON text in and out.
//
// parse() reads one JSON text into a generic value. Its failures are the reader's syntax texts
// followed by " at line L column C" (line from 1; column = bytes of that line consumed when
// reading stopped), e.g. "EOF while parsing a value at line 1 column 0", "trailing characters at
// line 1 column 3", "key must be a string at line 1 column 2". A key given twice in one object
// keeps its last value (generic values have no duplicates). Nesting deeper than 127 containers
// fails with "recursion limit exceeded".
//
// dump() writes compact JSON: no blanks, keys in the container's order (ascending byte order for
// Value, insertion order for Ordered), strings escaped only where JSON requires it (quotation
// mark, backslash, control characters; other characters as UTF-8), integers in decimal, floats
// in their shortest round-trip form that always shows they are floats ("0.0", "3.0", "1.5",
// "1e20", "1.5e-7"), non-finite floats as null, invalid UTF-8 in strings as U+FFFD. Write
// through dump(), not nlohmann's own dump(), which spells exponents "1e+20" and throws on
// invalid UTF-8.
#include <string>
#include <string_view>

#include "base/json/fwd.hpp"

namespace base::json {

Result<Value> parse(std::string_view text);

std::string dump(const Value& value);
std::string dump(const Ordered& value);

// The shortest text that reads back to `value`, in the form the writer and the reader's
// messages use: "0.0", "-0.0", "12.5", "100.0", "1e16", "1.25e-7", "NaN", "inf", "-inf".
std::string format_float(double value);

// A text quoted as the reader's messages quote found strings: between double quotes, with
// \" \\ \t \r \n \0 and \u{..} for other unprintable characters.
std::string quote(std::string_view text);

}  // namespace base::json
