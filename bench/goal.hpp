#pragma once
// What a benchmark reports to scripts/bench, one line each:
//   RESULT <TAB> figure <TAB> value <TAB> unit
//   GOAL <TAB> what <TAB> program <TAB> anchor <TAB> ratio <TAB> goal <TAB> met|NOT MET
// A GOAL compares the program with its anchor measured in the same run.
#include <cstdio>
#include <string>

namespace bench {

enum class Better { Higher, Lower };

inline void result(const std::string& figure, double value, const char* unit) {
  std::printf("RESULT\t%s\t%.1f\t%s\n", figure.c_str(), value, unit);
  std::fflush(stdout);
}

// The program's figure over the anchor's must be at least (Higher) or at most (Lower) `bound`.
inline bool goal_ratio(const std::string& what, double program, double anchor, double bound, Better better) {
  const double ratio = anchor > 0 ? program / anchor : 0;
  const bool met = anchor > 0 && (better == Better::Higher ? ratio >= bound : ratio <= bound);
  std::printf("GOAL\t%s\t%.1f\t%.1f\t%.2f\t%s %.2gx\t%s\n", what.c_str(), program, anchor, ratio,
              better == Better::Higher ? ">=" : "<=", bound, met ? "met" : "NOT MET");
  std::fflush(stdout);
  return met;
}

// The program's figure must be at most `limit` (the anchor is shown for scale).
inline bool goal_limit(const std::string& what, double program, double anchor, double limit) {
  const bool met = program <= limit;
  std::printf("GOAL\t%s\t%.1f\t%.1f\t%.2f\t<= %g\t%s\n", what.c_str(), program, anchor, anchor > 0 ? program / anchor : 0,
              limit, met ? "met" : "NOT MET");
  std::fflush(stdout);
  return met;
}

}  // namespace bench
