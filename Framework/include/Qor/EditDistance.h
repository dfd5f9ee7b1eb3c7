// How far apart two names are, for the "did you mean" of a near miss (the
// camera definition file's keys, a host's camera and driver names):
//
//   qorEditDistance("widht", "width");   // 2
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

// The fewest insertions, deletions and replacements of single characters that
// turn `a` into `b` (Levenshtein's distance).
inline std::size_t qorEditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}
