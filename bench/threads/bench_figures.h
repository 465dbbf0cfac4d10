// Pairs of benchmark names: a figure of the library and the reference it is
// measured against in the same run, with the ratio the figure must stay within.
#pragma once

#include <string>
#include <vector>

struct bench_pair {
  std::string figure;
  std::string reference;
  double target_ratio;  // 0: printed for comparison only
};

// Registered by each benchmark file at static initialization.
std::vector<bench_pair>& bench_pairs();
struct bench_pair_registration {
  bench_pair_registration(std::string figure, std::string reference, double target) {
    bench_pairs().push_back({std::move(figure), std::move(reference), target});
  }
};
