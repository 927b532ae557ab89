// Files that stop arriving: a named pipe whose writer writes the first part
// of a GIF stream and then stalls, holding the pipe open without writing
// more, so that a read past that part blocks until the writer is released
// (and then meets the end of the file). The cases stall the decoding thread
// in the three kinds of read it makes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gif_builder.h"

namespace stall {

struct Case {
    const char* name;
    test::Bytes bytes;  // what the writer writes before it stalls
};

inline std::vector<Case> Cases()
{
    std::vector<Case> cases;
    // The first block never comes.
    cases.push_back(
        {"after-the-header", test::GifWriter().Header(8, 8, 0x81).ColourTable(test::FOUR_COLOURS).bytes()});

    // A first image is shown; the second one's data stops within a sub-block.
    std::mt19937 random(18);
    std::vector<std::uint8_t> noise(64 * 64);
    for (auto& index : noise)
        index = std::uint8_t(random() & 3);
    const test::Bytes second = test::GifWriter().Image(0, 0, 64, 64, noise, 2).bytes();
    test::Bytes image = test::GifWriter()
                            .Header(64, 64, 0x81)
                            .ColourTable(test::FOUR_COLOURS)
                            .Image(0, 0, 64, 64, std::vector<std::uint8_t>(64 * 64, 0), 2)
                            .bytes();
    image.insert(image.end(), second.begin(), second.begin() + std::ptrdiff_t(second.size() / 2));
    cases.push_back({"inside-an-image", image});

    // A long run of comments, the last one cut within its sub-block.
    test::GifWriter chain;
    chain.Header(8, 8, 0x81).ColourTable(test::FOUR_COLOURS);
    for (int i = 0; i < 2000; i++)
        chain.Extension(0xFE, {test::Bytes(20, 'c')});
    chain.Raw({0x21, 0xFE, 20, 'c', 'c', 'c'});
    cases.push_back({"inside-an-extension-chain", chain.bytes()});
    return cases;
}

// The pipe at path and its writer, from construction until Release.
class Pipe {
public:
    Pipe(std::string path, test::Bytes bytes) : path_(std::move(path)), bytes_(std::move(bytes))
    {
        unlink(path_.c_str());
        made_ = mkfifo(path_.c_str(), 0600) == 0;
        if (made_)
            writer_ = std::thread([this] { Write(); });
    }
    ~Pipe()
    {
        Release();
        if (made_)
            unlink(path_.c_str());
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool made() const { return made_; }
    const std::string& path() const { return path_; }
    // Every byte was taken by the reader.
    bool AllWritten() const { return allWritten_.load(); }
    // Ends the stall: the writer closes its end.
    void Release()
    {
        released_.store(true);
        if (writer_.joinable())
            writer_.join();
    }

private:
    // Opened and written without blocking, so that a reader that never
    // comes or stops reading cannot hold the writer past its release.
    void Write()
    {
        int fd = -1;
        while (fd < 0 && !released_.load()) {
            fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::size_t done = 0;
        while (fd >= 0 && done < bytes_.size() && !released_.load()) {
            const ssize_t n = write(fd, bytes_.data() + done, bytes_.size() - done);
            if (n > 0) {
                done += std::size_t(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            } else {
                pollfd ready{fd, POLLOUT, 0};
                poll(&ready, 1, 1);
            }
        }
        allWritten_.store(done == bytes_.size());
        while (!released_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd >= 0)
            close(fd);
    }

    std::string path_;
    test::Bytes bytes_;
    bool made_ = false;
    std::atomic<bool> released_{false};
    std::atomic<bool> allWritten_{false};
    std::thread writer_;
};

}  // namespace stall
