#pragma once
// The program's one conversion of a real number to an integer: every drawing position or
// size computed in real arithmetic goes through it, so all controls agree. Truncate toward
// zero, as the layouts' integer divisions do (20.5 gives 20, -2.5 gives -2): the GPIO rows
// laid out 191 wide then come out 183 wide and fit the compact main window. Values beyond
// the 32-bit range are clamped and NaN gives 0, so no conversion is ever undefined.

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform {

inline int32_t toint(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::trunc(v);
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

} // namespace platform
