// Whole-file replacement: the new bytes or, after any failure, the old file untouched,
// no temporary left beside it and no descriptor left open.
#include "platform/FileReplace.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using tilo::ReplaceWholeFile;

std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
    std::ofstream(Path, std::ios::binary) << Bytes;
}

std::set<std::string> Entries(const std::string& Folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder)) names.insert(e.path().filename().string());
    return names;
}

int OpenDescriptors() { return int(std::distance(fs::directory_iterator("/proc/self/fd"), {})); }

// Bytes of every value, longer than one page, so that a failure can come part-way.
std::string Pattern(std::size_t Size) {
    std::string s(Size, '\0');
    for (std::size_t i = 0; i < Size; ++i) s[i] = char((i * 131 + i / 251) & 0xFF);
    return s;
}

class FileReplace : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tilo_replace.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        Folder = tmpl;
        Target = Folder + "/TILO_QUEUE.TXT";
    }
    void TearDown() override {
        ::chmod(Folder.c_str(), 0700);
        fs::remove_all(Folder);
    }
    std::string Folder, Target;
};

TEST_F(FileReplace, ReplacesTheFileWholeAndLeavesNothingBeside) {
    const mode_t before = ::umask(022);
    const std::string bytes = Pattern(300000);
    for (const std::string& content : {std::string("first\r\n"), bytes, std::string()}) {
        ASSERT_EQ(ReplaceWholeFile(Target, content), 0);
        EXPECT_EQ(ReadFile(Target), content);
        EXPECT_EQ(Entries(Folder), std::set<std::string>{"TILO_QUEUE.TXT"});
    }
    struct stat st;
    ASSERT_EQ(::stat(Target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask, as any new file
    ASSERT_EQ(ReplaceWholeFile(Target, "x", 0600), 0);
    ASSERT_EQ(::stat(Target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::umask(before);

    // A new file, not a write into the old one: another name of the old file keeps it,
    // and a link at the target is replaced, never written through.
    const std::string other = Folder + "/other";
    ASSERT_EQ(::link(Target.c_str(), other.c_str()), 0);
    ASSERT_EQ(ReplaceWholeFile(Target, "new"), 0);
    EXPECT_EQ(ReadFile(other), "x");
    EXPECT_EQ(ReadFile(Target), "new");
    fs::remove(Target);
    fs::create_symlink(other, Target);
    ASSERT_EQ(ReplaceWholeFile(Target, "through?"), 0);
    EXPECT_EQ(ReadFile(other), "x");
    EXPECT_FALSE(fs::is_symlink(Target));
    EXPECT_EQ(ReadFile(Target), "through?");
    EXPECT_EQ(Entries(Folder), (std::set<std::string>{"TILO_QUEUE.TXT", "other"}));
}

TEST_F(FileReplace, ARelativeNameIsReplacedInTheCurrentFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(Folder);
    const int error = ReplaceWholeFile("TILO_QUEUE.TXT", "here");
    fs::current_path(before);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(ReadFile(Target), "here");
    EXPECT_EQ(Entries(Folder), std::set<std::string>{"TILO_QUEUE.TXT"});
}

// Each failure gives its errno, keeps the old contents and leaves only what was there.
TEST_F(FileReplace, AFailureKeepsTheOldFileAndRemovesTheTemporary) {
    WriteFile(Target, "old contents");
    const int descriptors = OpenDescriptors();

    // A folder that does not exist: nothing can be created.
    EXPECT_EQ(ReplaceWholeFile(Folder + "/missing/TILO_QUEUE.TXT", "new"), ENOENT);
    // A plain file where the folder should be.
    EXPECT_EQ(ReplaceWholeFile(Target + "/inside", "new"), ENOTDIR);

    // A folder standing at the target: the temporary was written whole, the rename fails.
    const std::string asFolder = Folder + "/asFolder";
    fs::create_directories(asFolder + "/inside");
    EXPECT_EQ(ReplaceWholeFile(asFolder, Pattern(10000)), EISDIR);
    EXPECT_TRUE(fs::is_directory(asFolder + "/inside"));
    fs::remove_all(asFolder);

    EXPECT_EQ(ReadFile(Target), "old contents");
    EXPECT_EQ(Entries(Folder), std::set<std::string>{"TILO_QUEUE.TXT"});
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// A write refused part-way (the file-size limit, which holds for root too): the first
// write is short, the next one fails.
TEST_F(FileReplace, AWriteRefusedPartWayKeepsTheOldFile) {
    WriteFile(Target, "old contents");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096 * 3 + 100, 4096 * 3 + 100};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
        const int descriptors = OpenDescriptors();
        const int error = ReplaceWholeFile(Target, Pattern(200000));
        ::_exit(OpenDescriptors() != descriptors ? 101 : error);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    EXPECT_EQ(ReadFile(Target), "old contents");
    EXPECT_EQ(Entries(Folder), std::set<std::string>{"TILO_QUEUE.TXT"});
}

// Without write permission on the folder (root is not refused: skipped then).
TEST_F(FileReplace, AFolderWithoutWritePermissionRefusesAndKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    WriteFile(Target, "old contents");
    ASSERT_EQ(::chmod(Folder.c_str(), 0500), 0);
    EXPECT_EQ(ReplaceWholeFile(Target, "new"), EACCES);
    ::chmod(Folder.c_str(), 0700);
    EXPECT_EQ(ReadFile(Target), "old contents");
    EXPECT_EQ(Entries(Folder), std::set<std::string>{"TILO_QUEUE.TXT"});
}

}  // namespace
