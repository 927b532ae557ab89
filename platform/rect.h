// Rectangles as every part of the platform cuts them.
#pragma once

#include <algorithm>

#include "platform/pm.h"

namespace platform {

inline RECTL IntersectRect(const RECTL& a, const RECTL& b)
{
    return RECTL{std::max(a.xLeft, b.xLeft), std::max(a.yBottom, b.yBottom), std::min(a.xRight, b.xRight),
                 std::min(a.yTop, b.yTop)};
}

}  // namespace platform
