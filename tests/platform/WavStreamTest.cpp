// A named pipe as the audio file: opened at once without a writer, read in one pass as
// its writer sends it (the header cut anywhere, an unknown chunk before the data, a
// size the writer leaves unknown or states), ended by the writer's leaving, and a bad
// stream an error that names the pipe and the fault. A folder is said to be one.
#include "platform/WavFileSource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace tilo;

namespace {

void PutU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
}
void PutU16(std::string& s, uint16_t v) {
    s += char(v);
    s += char(v >> 8);
}

// A WAV stream as a writer into a pipe sends it: the fmt chunk (Bits, Rate), an odd-sized
// chunk of another kind when Extra, then the data chunk with DataSize in its header.
std::string WavBytes(const std::vector<int16_t>& Samples, uint32_t DataSize, int32_t Rate = 11025,
                     uint16_t Bits = 16, bool Extra = true) {
    std::string s = "RIFF";
    PutU32(s, 0xFFFFFFFFu);
    s += "WAVEfmt ";
    PutU32(s, 16);
    PutU16(s, 1);
    PutU16(s, 1);
    PutU32(s, uint32_t(Rate));
    PutU32(s, uint32_t(Rate) * Bits / 8);
    PutU16(s, uint16_t(Bits / 8));
    PutU16(s, Bits);
    if (Extra) {
        s += "LIST";
        PutU32(s, 5);
        s += std::string("INFOx\0", 6);  // five bytes and the pad byte
    }
    s += "data";
    PutU32(s, DataSize);
    for (int16_t v : Samples) PutU16(s, uint16_t(v));
    return s;
}

std::vector<int16_t> Ramp(std::size_t Count) {
    std::vector<int16_t> s(Count);
    for (std::size_t i = 0; i < Count; ++i) s[i] = int16_t(i * 7 - 3000);
    return s;
}

struct TPipe {
    std::string Path;
    explicit TPipe(const std::string& Name) {
        Path = (std::filesystem::temp_directory_path() / ("tilo_fifo_" + std::to_string(::getpid()) + Name)).string();
        ::unlink(Path.c_str());
        EXPECT_EQ(::mkfifo(Path.c_str(), 0600), 0) << std::strerror(errno);
    }
    ~TPipe() { ::unlink(Path.c_str()); }
};

// Writes Bytes into the pipe in pieces of Piece bytes, then closes it, on a thread of its
// own (a pipe holds 64 KiB; the reader must read meanwhile).
std::thread Writer(const std::string& Path, std::string Bytes, std::size_t Piece) {
    return std::thread([Path, Bytes = std::move(Bytes), Piece] {
        const int fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        for (std::size_t at = 0; at < Bytes.size(); at += Piece) {
            const std::size_t n = std::min(Piece, Bytes.size() - at);
            if (::write(fd, Bytes.data() + at, n) != ssize_t(n)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fd);
    });
}

// Reads the source as its owner does, woken by its descriptors, until it ends, fails or
// 10 s pass. Returns what was read; Err holds the failure.
std::vector<int16_t> ReadToEnd(TWavFileSource& Src, TAudioError& Err) {
    std::vector<int16_t> got;
    int16_t block[1024];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Src.AtEnd() && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> fds = Src.PollDescriptors();
        if (fds.empty()) break;
        ::poll(fds.data(), fds.size(), 100);
        if (!(Src.PollEvents(fds) & POLLIN)) continue;
        for (;;) {
            const int64_t n = Src.Read(block, 1024, Err);
            if (n < 0) return got;
            if (n == 0) break;
            got.insert(got.end(), block, block + n);
        }
    }
    return got;
}

}  // namespace

TEST(WavStream, APipeOpensAtOnceWithoutAWriterAndIsReadInOnePassAsItsWriterSendsIt) {
    ::signal(SIGPIPE, SIG_IGN);  // the writer of a stream cut short meets a closed pipe
    const std::vector<int16_t> samples = Ramp(30000);  // 60 KB: a pipe's worth and more
    struct Case {
        const char* Name;
        std::string Bytes;
        std::size_t Piece;
        std::size_t Expected;
        bool Warned;  // the data ended before its stated size
    };
    const Case cases[] = {
        {"size unknown (0xFFFFFFFF), sent in pieces of 7 bytes at first", WavBytes(samples, 0xFFFFFFFFu), 7, 30000,
         false},
        {"size unknown (0), in pieces of 1000", WavBytes(samples, 0), 1000, 30000, false},
        {"size stated, odd pieces", WavBytes(samples, 60000), 4093, 30000, false},
        {"size stated beyond what is sent", WavBytes(samples, 80000), 4096, 30000, true},
        {"a stated size ends the data before the writer does", WavBytes(samples, 20000), 4096, 10000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPipe pipe("ok");
        TWavFileSource src(pipe.Path, false);
        // As the sound-card reader asks: neither call waits for a writer or reads a byte.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(src.QueryFormat(11025));
        ASSERT_FALSE(src.Open(11025, 1024));
        ASSERT_FALSE(src.Start());
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
        std::vector<pollfd> fds = src.PollDescriptors();
        ASSERT_EQ(fds.size(), 1u);
        // No writer: nothing wakes the owner, a read finds nothing, and it is no end.
        EXPECT_EQ(::poll(fds.data(), fds.size(), 50), 0);
        int16_t one[16];
        TAudioError err;
        EXPECT_EQ(src.Read(one, 16, err), 0);
        EXPECT_FALSE(err);
        EXPECT_FALSE(src.AtEnd());

        std::thread writer = Writer(pipe.Path, c.Bytes, c.Piece);
        const std::vector<int16_t> got = ReadToEnd(src, err);
        const bool warned = !src.TakeWarning().empty();
        // Closed before the writer is waited for: one that sends beyond the stated size
        // is stopped by the closed pipe.
        EXPECT_FALSE(src.Close());
        writer.join();
        EXPECT_FALSE(err) << err.Text;
        ASSERT_EQ(got.size(), c.Expected);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), samples.begin()));
        EXPECT_EQ(warned, c.Warned);
    }
}

TEST(WavStream, ABadStreamIsAnErrorThatNamesThePipeAndTheFault) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<int16_t> samples = Ramp(100);
    struct Case {
        const char* Name;
        std::string Bytes;
        std::string Fault;
    };
    const Case cases[] = {
        {"no WAV at all", std::string(200, 'x'), "not a RIFF/WAVE file"},
        {"another rate", WavBytes(samples, 0xFFFFFFFFu, 12000), "the stream has 12000 samples per second, not 11025"},
        {"8 bits", WavBytes(samples, 0xFFFFFFFFu, 11025, 8), "only 16-bit PCM mono is supported"},
        {"a writer that sends nothing", "", "truncated header"},
        {"the header cut by the writer's end", WavBytes(samples, 200).substr(0, 30), "truncated fmt chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPipe pipe("bad");
        TWavFileSource src(pipe.Path, false);
        ASSERT_FALSE(src.Open(11025, 1024));
        ASSERT_FALSE(src.Start());
        std::thread writer = Writer(pipe.Path, c.Bytes, 4096);
        TAudioError err;
        const std::vector<int16_t> got = ReadToEnd(src, err);
        const bool ended = src.AtEnd();
        src.Close();
        writer.join();
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(err);
        EXPECT_NE(err.Text.find("WAV file \"" + pipe.Path + "\""), std::string::npos) << err.Text;
        EXPECT_NE(err.Text.find(c.Fault), std::string::npos) << err.Text;
        EXPECT_TRUE(ended);
    }
}

TEST(WavStream, AFolderIsSaidToBeOne) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("tilo_wavdir_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directory(dir);
    TWavFileSource src(dir, false);
    const TAudioError err = src.Open(11025, 1024);
    EXPECT_EQ(err.Code, EISDIR);
    EXPECT_EQ(err.Text, "WAV file \"" + dir + "\": a folder, not a file");
    EXPECT_TRUE(src.PollDescriptors().empty());
    std::filesystem::remove(dir);
}
