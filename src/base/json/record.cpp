#include "base/json/record.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace base::json {

void read_record(const RecordInfo& info, const Node& node, void* out, std::string_view skip_key,
                 std::size_t first_element) {
  const std::size_t count = info.fields.size();
  switch (node.kind()) {
    case Kind::object: {
      std::vector<bool> seen(count, false);
      for (const Member& m : node.members()) {
        if (!skip_key.empty() && m.key == skip_key) continue;
        std::size_t index = 0;
        while (index < count && info.fields[index].name != m.key) ++index;
        if (index == count) {
          if (info.deny_unknown_fields) {
            std::vector<std::string_view> names;
            for (const FieldInfo& f : info.fields) names.push_back(f.name);
            m.fail_key(unknown_field(m.key, names));
          }
          continue;
        }
        if (seen[index]) m.fail_key(duplicate_field(m.key));
        seen[index] = true;
        info.fields[index].read(m.value, out);
      }
      for (std::size_t i = 0; i < count; ++i) {
        const FieldInfo& f = info.fields[i];
        if (!seen[i] && !f.optional && !f.flags.defaulted) node.fail(missing_field(f.name));
      }
      return;
    }
    case Kind::array: {
      const std::size_t size = node.size() - std::min(node.size(), first_element);
      for (std::size_t i = 0; i < count; ++i) {
        const FieldInfo& f = info.fields[i];
        if (i >= size) {
          if (f.flags.defaulted) continue;
          fail_too_short(node, i, fmt::format("struct {} with {} element{}", info.name, count, count == 1 ? "" : "s"));
        }
        f.read(node.element(first_element + i), out);
      }
      if (size > count) {
        // Buffered content counts only what follows the skipped elements.
        if (node.is_content()) {
          node.fail(invalid_length(size, fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s")));
        }
        check_not_longer(node, first_element + count);
      }
      return;
    }
    default: node.fail_type(fmt::format("struct {}", info.name));
  }
}

double float_as_double(float value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double out = value;
  std::from_chars(buf, end, out);
  return out;
}

float narrow_to_float(double value) {
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

Ordered variant_json(std::string_view name, Ordered payload) {
  Ordered out = Ordered::object();
  out[std::string(name)] = std::move(payload);
  return out;
}

void write_record(const RecordInfo& info, const void* record, Ordered& out) {
  out = Ordered::object();
  for (const FieldInfo& f : info.fields) {
    if (f.flags.skip_when_absent && f.absent != nullptr && f.absent(record)) continue;
    if (f.flags.skip_when_empty && f.empty != nullptr && f.empty(record)) continue;
    Ordered value;
    f.write(record, value);
    out[std::string(f.name)] = std::move(value);
  }
}

}  // namespace base::json
