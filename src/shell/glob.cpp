#include "shell/glob.hpp"

#include <cstddef>
#include <optional>

namespace shell {
namespace {

// Parses the bracket expression that starts at pattern[pos] == '['. Returns the index just past
// its closing ']' and whether `c` is admitted, or nothing when the bracket never closes.
struct BracketResult {
  std::size_t end;
  bool matched;
};

std::optional<BracketResult> match_bracket(std::string_view p, std::size_t pos, char c) {
  std::size_t i = pos + 1;
  bool negate = false;
  if (i < p.size() && p[i] == '!') {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < p.size()) {
    char lo = p[i];
    // A ']' right after the opening (or the negation) is a member, not the end.
    if (lo == ']' && !first) return BracketResult{i + 1, matched != negate};
    first = false;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      char hi = p[i + 2];
      if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(c) &&
          static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
        matched = true;
      i += 3;
    } else {
      if (lo == c) matched = true;
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace

bool glob_valid(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    auto r = match_bracket(pattern, i, '\0');
    if (!r) return false;
    i = r->end - 1;
  }
  return true;
}

bool glob_match(std::string_view p, std::string_view t) {
  if (!glob_valid(p)) return false;
  std::size_t pi = 0, ti = 0;
  // Where to resume after the last star: the pattern just past it and the text position that
  // the star currently absorbs up to.
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        star_p = pi;
        star_t = ti;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '[') {
        auto r = match_bracket(p, pi, t[ti]);
        if (r && r->matched) {
          pi = r->end;
          ++ti;
          continue;
        }
      } else if (pc == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (!star_p) return false;
    // Let the last star absorb one more character and retry.
    pi = *star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace shell
