// Running bildora-record from a test and reading what it recorded.
#pragma once

#include <fcntl.h>
#include <png.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gif_builder.h"

namespace e2e {

inline std::string RecorderPath() { return std::string(BILDORA_BINARY_DIR) + "/tools/record/bildora-record"; }
inline std::string ViewerPath() { return std::string(BILDORA_BINARY_DIR) + "/shell/bildora"; }

inline std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines split at tabs; the header line included.
inline std::vector<std::vector<std::string>> ReadTsv(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        rows.push_back(fields);
    }
    return rows;
}

// An 8-bit RGB picture, top row first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    std::uint32_t At(int x, int y) const
    {
        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
        return (std::uint32_t(rgb[i]) << 16) | (std::uint32_t(rgb[i + 1]) << 8) | rgb[i + 2];
    }
};

// Reads any PNG as 8-bit RGB (a grey mask too); false when it cannot be read.
inline bool ReadPng(const std::string& path, Picture& out)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return false;
    image.format = PNG_FORMAT_RGB;
    out.width = int(image.width);
    out.height = int(image.height);
    out.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return false;
    }
    return true;
}

struct Blit {
    long seq = 0;
    long ms = 0;
    bool decode = false;  // the decoding thread's publish, else a repaint
    bool changed = false;
    std::string png;      // "" when the pels did not change
};

struct Window {
    long x = 0, y = 0, cx = 0, cy = 0;
    bool visible = false;
    std::string title;
};

struct Recording {
    std::string dir;
    int status = -1;           // the recorder's exit status
    std::string output;        // its standard output
    std::string errors;        // its standard error
    bool lineParsed = false;   // the closing line "N publishes, T ms, closed in C ms, exit S"
    long publishes = -1, stopMs = -1, closeMs = -1, exitStatus = -1;
    std::vector<Blit> blits;
    std::map<std::string, Window> windows;

    std::vector<Blit> Publishes() const
    {
        std::vector<Blit> out;
        for (const Blit& blit : blits)
            if (blit.decode)
                out.push_back(blit);
        return out;
    }
    // The window's picture as the blit with that seq left it: the last
    // picture written at or before it.
    bool PictureAt(long seq, Picture& out) const
    {
        std::string png;
        for (const Blit& blit : blits)
            if (blit.seq <= seq && !blit.png.empty())
                png = blit.png;
        return !png.empty() && ReadPng(dir + "/" + png, out);
    }
    bool FinalPicture(Picture& out) const { return !blits.empty() && PictureAt(blits.back().seq, out); }
};

// The logical screens the viewer shows: at most 8192 x 8192 pels in all,
// neither side above 32767 (the longest a native window can be).
inline bool ScreenShown(long width, long height)
{
    return width > 0 && height > 0 && width <= 32767 && height <= 32767 &&
           static_cast<long long>(width) * height <= 8192LL * 8192;
}

// The reason in the one line "bildora: FILE: REASON" with which the viewer
// refuses a file, when that line is all that stderr holds; else "".
inline std::string RefusalReason(const Recording& r, const std::string& file)
{
    const std::string start = "bildora: " + file + ": ";
    const std::string& e = r.errors;
    if (e.size() <= start.size() + 1 || e.compare(0, start.size(), start) != 0 || e.back() != '\n' ||
        e.find('\n') != e.size() - 1)
        return "";
    return e.substr(start.size(), e.size() - start.size() - 1);
}

// The viewer refused the file: status 1, passed on by the recorder, one
// line saying why, nothing shown.
inline ::testing::AssertionResult Refused(const Recording& r, const std::string& file)
{
    if (r.status != 1 || !r.lineParsed || r.exitStatus != 1 || r.publishes != 0 || RefusalReason(r, file).empty())
        return ::testing::AssertionFailure() << "not refused with one line: status " << r.status << ", output "
                                             << r.output << ", stderr " << r.errors;
    return ::testing::AssertionSuccess();
}

// Runs bildora-record with the given options on file, into a fresh folder
// under the test's temporary folder named after tag.
inline Recording Record(const std::string& tag, const std::string& file, const std::string& options = "")
{
    Recording r;
    r.dir = test::TempDir() + "/rec-" + tag;
    std::filesystem::remove_all(r.dir);
    const std::string out = r.dir + ".out";
    const std::string err = r.dir + ".err";
    const std::string command = ShellQuote(RecorderPath()) + " --out " + ShellQuote(r.dir) + " " + options + " " +
                                ShellQuote(file) + " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.output = ReadText(out);
    r.errors = ReadText(err);
    r.lineParsed = std::sscanf(r.output.c_str(), "%ld publishes, %ld ms, closed in %ld ms, exit %ld", &r.publishes,
                               &r.stopMs, &r.closeMs, &r.exitStatus) == 4;

    const auto log = ReadTsv(r.dir + "/log.tsv");
    for (std::size_t i = 1; i < log.size(); i++) {
        if (log[i].size() != 5)
            continue;
        Blit blit;
        blit.seq = std::atol(log[i][0].c_str());
        blit.ms = std::atol(log[i][1].c_str());
        blit.decode = log[i][2] == "decode";
        blit.changed = log[i][3] == "1";
        blit.png = log[i][4] == "-" ? "" : log[i][4];
        r.blits.push_back(blit);
    }
    const auto windows = ReadTsv(r.dir + "/windows.tsv");
    for (std::size_t i = 1; i < windows.size(); i++) {
        if (windows[i].size() != 7)
            continue;
        Window w;
        w.x = std::atol(windows[i][1].c_str());
        w.y = std::atol(windows[i][2].c_str());
        w.cx = std::atol(windows[i][3].c_str());
        w.cy = std::atol(windows[i][4].c_str());
        w.visible = windows[i][5] == "1";
        w.title = windows[i][6];
        r.windows[windows[i][0]] = w;
    }
    return r;
}

// Watches, while a recorder runs, for the moment a thread of a process whose
// command line names path, other than its main thread, waits in a read of
// path (a named pipe) with nothing left in the pipe: a read that returns
// only when the writer writes or lets go. StalledAtMs() is that moment in
// ms since the watch began, or -1.
class StalledReadWatch {
public:
    explicit StalledReadWatch(std::string path)
        : path_(std::move(path)), start_(std::chrono::steady_clock::now()), thread_([this] { Watch(); })
    {
    }
    ~StalledReadWatch()
    {
        done_ = true;
        thread_.join();
    }
    StalledReadWatch(const StalledReadWatch&) = delete;
    StalledReadWatch& operator=(const StalledReadWatch&) = delete;
    long StalledAtMs() const { return stalledAt_.load(); }

private:
    void Watch()
    {
        while (!done_ && stalledAt_ < 0) {
            if (Stalled())
                stalledAt_ = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start_)
                                      .count());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Nothing left in the pipe, as its own end shows it (an end for
    // writing: it takes nothing from the reader).
    bool PipeEmpty() const
    {
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int waiting = -1;
        const bool empty = ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
        close(fd);
        return empty;
    }
    bool Stalled() const
    {
        namespace fs = std::filesystem;
        std::error_code error;
        for (const auto& process : fs::directory_iterator("/proc", error)) {
            const std::string pid = process.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string command = ReadText(process.path().string() + "/cmdline");
            for (char& c : command)
                c = c == '\0' ? ' ' : c;
            if (command.find(path_) == std::string::npos || command.find("sh -c") != std::string::npos)
                continue;
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
                std::error_code linkError;
                if (fs::read_symlink(fd.path(), linkError).string() != path_)
                    continue;
                // Open for reading only, as its fdinfo's flags (octal) say.
                const std::string info = ReadText((process.path() / "fdinfo" / fd.path().filename()).string());
                const std::size_t flags = info.find("flags:");
                if (flags == std::string::npos ||
                    (std::strtol(info.c_str() + flags + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY)
                    continue;
                const std::string wanted =
                    std::to_string(SYS_read) + " 0x" + ToHex(std::stoi(fd.path().filename().string())) + " ";
                for (const auto& task : fs::directory_iterator(process.path() / "task", error)) {
                    if (task.path().filename().string() == pid)
                        continue;
                    if (ReadText(task.path().string() + "/syscall").rfind(wanted, 0) == 0 && PipeEmpty())
                        return true;
                }
            }
        }
        return false;
    }
    static std::string ToHex(int value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%x", value);
        return text;
    }

    std::string path_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> done_{false};
    std::atomic<long> stalledAt_{-1};
    std::thread thread_;
};

// A sanitizer's report in the recorder's standard error.
inline bool HasSanitizerReport(const std::string& errors)
{
    return errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos;
}

}  // namespace e2e
