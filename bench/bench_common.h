// Timing helpers shared by the benchmark programs.
#pragma once

#include <functional>
#include <vector>

// Seconds on the steady clock.
double nowSeconds();
// The median of the values (the mean of the middle two for an even count); the values must not be empty.
double median(std::vector<double> v);
// Median seconds of `runs` calls after one warm-up call.
double timeSeconds(int runs, const std::function<void()>& fn);
