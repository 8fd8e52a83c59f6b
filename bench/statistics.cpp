/*
 * Turns clock durations and sample sets into single figures by conversion, full sort or partial
 * selection; an empty set gives 0.
 */
#include "statistics.h"

#include <algorithm>
#include <cstddef>

double seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double quantileUs(std::vector<uint32_t>& samples, double p)
{
    if (samples.empty())
        return 0.0;
    // The rank is p times the count, cut down: 4 samples at 0.5 give index 2, and at 1.0 the 4 is
    // clamped to 3.
    size_t index = static_cast<size_t>(p * static_cast<double>(samples.size()));
    index = std::min(index, samples.size() - 1);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index] / 1000.0;
}
