// The JSON layer: parse() and dump() (dump's text reads back to the same text), the positioned
// Document::parse (it takes exactly the texts parse() takes, and reads the same values), and
// format_float (its text reads back to the same number).
#include <cmath>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/read.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto value = base::json::parse(input);
  auto document = base::json::Document::parse(input);
  fuzz::check(value.has_value() == document.has_value(), "parse and Document::parse disagree on a text");
  if (value) {
    const std::string once = base::json::dump(*value);
    auto again = base::json::parse(once);
    fuzz::check(again.has_value(), "dump wrote a text parse refuses");
    fuzz::check(base::json::dump(*again) == once, "dump of the read-back value differs");
    fuzz::check(base::json::dump((*document)->root().to_value()) == once, "Document reads another value");
    (void)(*document)->root().describe();
  } else {
    fuzz::check(!value.error().empty(), "a refusal without a text");
  }
  if (size >= sizeof(double)) {
    double number;
    std::memcpy(&number, data, sizeof number);
    const std::string written = base::json::format_float(number);
    if (std::isfinite(number)) {
      auto read = base::json::parse(written);
      fuzz::check(read && read->is_number_float(), "format_float wrote no float");
      fuzz::check(read->get<double>() == number, "format_float does not read back to its number");
    }
  }
  (void)base::json::quote(input);
  return 0;
}
