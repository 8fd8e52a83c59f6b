// Benchmark: the few statistics its tables show.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

double seconds(std::chrono::steady_clock::duration duration);
// The median; 0 for no values.
double median(std::vector<double> values);
// The p-quantile (0..1) of nanosecond samples, in microseconds; reorders them.
double quantileUs(std::vector<uint32_t>& samples, double p);
