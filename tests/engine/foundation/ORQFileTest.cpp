#include "engine/foundation/ORQFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../storage/DiskTestUtil.h"

using namespace orq;

namespace {

std::vector<uint8_t> Contents(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileLayer : public ::testing::Test {
protected:
    void TearDown() override {
        SetFileFaultHook(nullptr);
        SetFileWriteObserver(nullptr);
        if (Handle >= 0) TORQFile::Close(Handle);
    }
    void OpenNew() {
        Name = Dir.File("f");
        Handle = TORQFile::OpenRegular(Name, O_RDWR | O_CREAT, 0666);
        ASSERT_GE(Handle, 0) << std::strerror(errno);
    }
    disktest::TempDir Dir;
    std::string Name;
    int Handle = -1;
};

// The hook fails the named calls of a database's files: a positive answer fails the call
// untouched, a negative one lets that many bytes of a write through and then fails with a
// full disk; the observer hears of exactly what reached the kernel.
TEST_F(FileLayer, TheHookFailsNamedCallsAndCutsAWriteShort) {
    OpenNew();
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<int64_t> observed;
    SetFileWriteObserver([&](TORQFileCall Call, const std::string& File, int, int64_t Position, int64_t Count) {
        EXPECT_EQ(File, Name);
        observed.insert(observed.end(), {static_cast<int64_t>(Call), Position, Count});
    });
    int answer = EIO;
    SetFileFaultHook([&](TORQFileCall, const std::string&) { return answer; });
    int error = 0;
    EXPECT_FALSE(TORQFile::Write(Handle, Name, bytes.data(), 10, 0, error));
    EXPECT_EQ(error, EIO);
    EXPECT_FALSE(TORQFile::SetSize(Handle, Name, 4, error));
    EXPECT_EQ(error, EIO);
    EXPECT_FALSE(TORQFile::SyncData(Handle, Name, error));
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(observed.empty());
    EXPECT_TRUE(Contents(Name).empty());

    answer = -4;
    EXPECT_FALSE(TORQFile::Write(Handle, Name, bytes.data(), 10, 2, error));
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(Contents(Name), (std::vector<uint8_t>{0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(observed, (std::vector<int64_t>{static_cast<int64_t>(TORQFileCall::Write), 2, 4}));

    answer = 0;
    observed.clear();
    EXPECT_TRUE(TORQFile::Write(Handle, Name, bytes.data(), 10, 0, error));
    EXPECT_TRUE(TORQFile::SetSize(Handle, Name, 7, error));
    EXPECT_TRUE(TORQFile::SyncData(Handle, Name, error));
    EXPECT_EQ(Contents(Name), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(observed, (std::vector<int64_t>{static_cast<int64_t>(TORQFileCall::Write), 0, 10,
                                              static_cast<int64_t>(TORQFileCall::Truncate), 7, 0,
                                              static_cast<int64_t>(TORQFileCall::Sync), 0, 0}));
}

// The engine's own streams use the calls that name no file: a hook set for a database's
// failures never reaches them.
TEST_F(FileLayer, UnnamedCallsPassTheHookBy) {
    OpenNew();
    int asked = 0;
    SetFileFaultHook([&](TORQFileCall, const std::string&) {
        ++asked;
        return EIO;
    });
    const uint8_t bytes[] = {9, 8, 7};
    int64_t done = 0;
    int error = 0;
    EXPECT_TRUE(TORQFile::WriteAt(Handle, bytes, 3, 1, done, error));
    EXPECT_EQ(done, 3);
    EXPECT_EQ(TORQFile::Truncate(Handle, 5), 0);
    uint8_t back[8] = {};
    EXPECT_TRUE(TORQFile::Read(Handle, back, sizeof back, 0, done, error));
    EXPECT_EQ(done, 5);  // stops at the end of the file
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), (std::vector<uint8_t>{0, 9, 8, 7, 0}));
    EXPECT_EQ(TORQFile::ReadWhole(Handle, 5), (std::vector<uint8_t>{0, 9, 8, 7, 0}));
    EXPECT_EQ(asked, 0);
}

// More pieces than one pwritev takes, laid end to end from the position.
TEST_F(FileLayer, AGatheredWriteGoesOnPastTheSystemLimit) {
    OpenNew();
    const size_t count = IOV_MAX * 2 + 7;
    std::vector<uint8_t> data(count * 3);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + 1);
    std::vector<struct iovec> pieces(count);
    for (size_t k = 0; k < count; ++k) pieces[k] = {data.data() + 3 * k, 3};
    size_t first = 0;
    int64_t at = 5;
    int error = 0;
    ASSERT_TRUE(TORQFile::WriteGathered(Handle, pieces.data(), count, first, at, error));
    EXPECT_EQ(first, count);
    EXPECT_EQ(at, 5 + static_cast<int64_t>(data.size()));
    std::vector<uint8_t> expected(5, 0);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(Contents(Name), expected);
}

// Only a regular file opens: a link is not followed, a pipe neither blocks the open nor
// opens; what does open reads and writes as usual.
TEST_F(FileLayer, OpenRegularRefusesLinksAndPipes) {
    OpenNew();
    const std::string link = Dir.File("link"), pipe = Dir.File("pipe");
    ASSERT_EQ(::symlink(Name.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    EXPECT_EQ(TORQFile::OpenRegular(link, O_RDWR), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(TORQFile::OpenRegular(pipe, O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fcntl(Handle, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(Handle, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    EXPECT_TRUE(TORQFile::StatusOf(link, st, false));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
