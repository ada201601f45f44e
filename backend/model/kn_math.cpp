#include "model/kn_math.h"

#include <algorithm>
#include <cmath>

namespace qnl::model {

Discounts Discounts::estimate(std::span<const CountOfCounts> by_order) {
  constexpr std::array<double, 3> kFallback = {0.5, 1.0, 1.5};
  std::vector<std::array<double, 3>> values;
  values.reserve(by_order.size());
  for (const CountOfCounts& n : by_order) {
    std::array<double, 3> d = kFallback;
    if (n[1] > 0 && n[2] > 0) {
      const double y =
          static_cast<double>(n[1]) / (static_cast<double>(n[1]) + 2.0 * static_cast<double>(n[2]));
      const double estimates[3] = {
          1.0 - 2.0 * y * static_cast<double>(n[2]) / static_cast<double>(n[1]),
          2.0 - 3.0 * y * static_cast<double>(n[3]) / static_cast<double>(n[2]),
          n[3] > 0 ? 3.0 - 4.0 * y * static_cast<double>(n[4]) / static_cast<double>(n[3])
                   : kFallback[2],
      };
      // Small or odd corpora give estimates outside (0, k]; the fallback keeps the smoothing
      // a proper distribution and every seen word above zero.
      for (int k = 0; k < 3; ++k) {
        const double e = estimates[k];
        d[k] = std::isfinite(e) && e > 0.0 ? std::min(e, static_cast<double>(k + 1)) : kFallback[k];
      }
    }
    values.push_back(d);
  }
  return Discounts(std::move(values));
}

}  // namespace qnl::model
