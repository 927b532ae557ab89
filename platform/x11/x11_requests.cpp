#include "platform/x11/x11_requests.h"

#include <algorithm>
#include <cstring>

namespace x11 {

namespace {
constexpr std::uint8_t Z_PIXMAP = 2;  // the image format of the core protocol
}

std::uint64_t ImageRequests::WriteHeads(std::uint32_t* words, std::uint32_t drawable, std::uint32_t gc,
                                        int depth) const
{
    std::uint64_t requests = 0;
    for (LONG first = 0; first < rows; first += perRequest, requests++) {
        const LONG count = std::min(perRequest, rows - first);
        std::uint8_t* head = reinterpret_cast<std::uint8_t*>(words + Head(first));
        head[0] = PUT_IMAGE_OPCODE;
        head[1] = Z_PIXMAP;
        const std::uint16_t length = std::uint16_t(PUT_IMAGE_HEAD_WORDS + std::size_t(cx) * std::size_t(count));
        std::memcpy(head + 2, &length, 2);
        std::memcpy(head + 4, &drawable, 4);
        std::memcpy(head + 8, &gc, 4);
        const std::uint16_t size[2] = {std::uint16_t(cx), std::uint16_t(count)};
        const std::int16_t at[2] = {std::int16_t(x), std::int16_t(y + first)};
        std::memcpy(head + 12, size, 4);
        std::memcpy(head + 16, at, 4);
        head[20] = 0;  // left pad
        head[21] = std::uint8_t(depth);
        head[22] = head[23] = 0;
    }
    return requests;
}

}  // namespace x11
