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
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.hpp"

namespace base::json {

Result<Value> parse(std::string_view text);

// ---- outside input
//
// Every text that comes from outside the process (peers, programs, files) is read by parse()
// or by parse_outside(), never by nlohmann's parse() alone: copying, comparing, writing and
// destroying a value recurse once per level of nesting, so a deeply nested text would exhaust
// the stack long after it was read.

// Deepest nesting of arrays and objects outside input may have (that of parse()).
inline constexpr std::size_t kMaxNesting = 127;
// The start of the failure text of a text nested too deep.
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

// Where the first array or object deeper than `limit` opens, as "line L column C" (column: the
// bytes of that line up to and including its bracket); none when the text stays within it.
// Brackets inside strings do not count; the text need not be JSON.
std::optional<std::string> first_too_deep(std::string_view text, std::size_t limit = kMaxNesting);

// nlohmann's reader behind the nesting check, for outside input whose readers want nlohmann's
// forms (its messages, the key order of Ordered): the value, or "recursion limit exceeded at
// line L column C", or nlohmann's own message.
Result<Value> parse_outside(std::string_view text, std::size_t limit = kMaxNesting);
Result<Ordered> parse_outside_ordered(std::string_view text, std::size_t limit = kMaxNesting);
// parse_outside() in the form of nlohmann's parse(text, nullptr, false): a discarded value for
// any failure.
Value parse_outside_or_discarded(std::string_view text, std::size_t limit = kMaxNesting);

std::string dump(const Value& value);
std::string dump(const Ordered& value);

// The shortest text that reads back to `value`, in the form the writer and the reader's
// messages use: "0.0", "-0.0", "12.5", "100.0", "1e16", "1.25e-7", "NaN", "inf", "-inf".
std::string format_float(double value);

// A text quoted as the reader's messages quote found strings: between double quotes, with
// \" \\ \t \r \n \0 and \u{..} for other unprintable characters.
std::string quote(std::string_view text);

}  // namespace base::json
