// PutImage requests of the core protocol that the backend makes itself,
// for rows that go to the server in one write (x11_present.cpp): their
// layout in a buffer of words and their fields. Apart from Xlib, so that
// their bytes can be checked without a server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pm.h"

namespace x11 {

// A PutImage request: its opcode, and its fields in words before the pels.
// (Xproto.h, which has them, clashes with pm.h.)
constexpr std::uint8_t PUT_IMAGE_OPCODE = 72;
constexpr std::size_t PUT_IMAGE_HEAD_WORDS = 6;

// Rows of cx pels from (x, y) downwards, perRequest rows a request, the
// requests one after the other, each one's fields before its rows.
struct ImageRequests {
    LONG x = 0, y = 0, cx = 0, rows = 0, perRequest = 1;

    // The word where row r's pels start, and where its request's fields do.
    std::size_t Start(LONG r) const
    {
        return std::size_t(r / perRequest + 1) * PUT_IMAGE_HEAD_WORDS + std::size_t(r) * std::size_t(cx);
    }
    std::size_t Head(LONG r) const { return Start(r) - PUT_IMAGE_HEAD_WORDS; }
    // The words of all of them: up to the end of the last row.
    std::size_t Words() const { return rows == 0 ? 0 : Start(rows - 1) + std::size_t(cx); }

    // Writes every request's fields into words, whose rows are in place:
    // ZPixmap images of depth bits into drawable with gc, in the client's
    // byte order. Returns the number of requests.
    std::uint64_t WriteHeads(std::uint32_t* words, std::uint32_t drawable, std::uint32_t gc, int depth) const;
};

}  // namespace x11
