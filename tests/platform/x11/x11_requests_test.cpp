// The PutImage requests that the X11 backend writes to the server itself,
// read back as the server reads them: request after request by its length,
// each one's fields, then its rows, every row where it belongs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/x11/x11_requests.h"

namespace {

struct Request {
    std::uint8_t opcode = 0, format = 0, leftPad = 0, depth = 0;
    std::uint16_t length = 0, width = 0, height = 0;
    std::uint32_t drawable = 0, gc = 0;
    std::int16_t x = 0, y = 0;
    std::vector<std::uint32_t> pels;
};

// The requests in words, the way the server takes them: by their lengths.
std::vector<Request> Parse(const std::vector<std::uint32_t>& words, std::size_t used)
{
    std::vector<Request> out;
    std::size_t at = 0;
    while (at < used) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(words.data() + at);
        Request r;
        r.opcode = b[0];
        r.format = b[1];
        std::memcpy(&r.length, b + 2, 2);
        std::memcpy(&r.drawable, b + 4, 4);
        std::memcpy(&r.gc, b + 8, 4);
        std::memcpy(&r.width, b + 12, 2);
        std::memcpy(&r.height, b + 14, 2);
        std::memcpy(&r.x, b + 16, 2);
        std::memcpy(&r.y, b + 18, 2);
        r.leftPad = b[20];
        r.depth = b[21];
        if (r.length < x11::PUT_IMAGE_HEAD_WORDS || at + r.length > used) {
            ADD_FAILURE() << "a request of " << r.length << " words at word " << at << " of " << used;
            break;
        }
        r.pels.assign(words.begin() + long(at + x11::PUT_IMAGE_HEAD_WORDS), words.begin() + long(at + r.length));
        out.push_back(r);
        at += r.length;
    }
    return out;
}

// A pel that tells its row and column.
std::uint32_t Marker(long row, long column) { return std::uint32_t(0x10000 * (row + 1) + column); }

TEST(X11Requests, EachRequestCarriesItsOwnRowsToTheirPlace)
{
    struct Case {
        const char* name;
        x11::ImageRequests layout;
    };
    const std::vector<Case> cases = {
        {"one request", {3, 10, 5, 2, 4}},
        {"rows over three requests, the last short", {3, 10, 5, 7, 3}},
        {"a row a request", {0, 0, 9, 4, 1}},
        {"at the window's far corner", {1000, 700, 24, 8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const x11::ImageRequests& l = c.layout;
        std::vector<std::uint32_t> words(l.Words() + 8, 0xDEADBEEF);
        for (long r = 0; r < l.rows; r++)
            for (long col = 0; col < l.cx; col++)
                words[l.Start(r) + std::size_t(col)] = Marker(r, col);
        const std::uint64_t count = l.WriteHeads(words.data(), 0x400005, 0x400007, 24);
        EXPECT_EQ(words[l.Words()], 0xDEADBEEFu) << "written beyond the last row";

        const std::vector<Request> requests = Parse(words, l.Words());
        ASSERT_EQ(requests.size(), count);
        ASSERT_EQ(long(count), (l.rows + l.perRequest - 1) / l.perRequest);
        long row = 0;
        for (const Request& r : requests) {
            SCOPED_TRACE(testing::Message() << "the request from row " << row);
            EXPECT_EQ(r.opcode, 72);
            EXPECT_EQ(r.format, 2);  // ZPixmap
            EXPECT_EQ(r.drawable, 0x400005u);
            EXPECT_EQ(r.gc, 0x400007u);
            EXPECT_EQ(r.leftPad, 0);
            EXPECT_EQ(r.depth, 24);
            EXPECT_EQ(r.width, l.cx);
            EXPECT_EQ(r.height, std::min<long>(l.perRequest, l.rows - row));
            EXPECT_EQ(r.x, l.x);
            EXPECT_EQ(r.y, l.y + row);
            ASSERT_EQ(r.pels.size(), std::size_t(r.width) * r.height);
            for (long k = 0; k < r.height; k++)
                for (long col = 0; col < l.cx; col++)
                    ASSERT_EQ(r.pels[std::size_t(k * l.cx + col)], Marker(row + k, col)) << k << ", " << col;
            row += r.height;
        }
        EXPECT_EQ(row, l.rows);
    }
}

}  // namespace
