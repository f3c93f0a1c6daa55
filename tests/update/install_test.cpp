/*
 * Tests replace_file_atomically on a script in a temporary directory: the new content and mode
 * must appear under the same name, an open reader keeps the old file, symbolic links are followed,
 * missing or non-regular targets are refused with fixed messages, and a failed write leaves the
 * old file and no stray files behind.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "update/update_fixtures.hpp"

namespace velutone::update {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::span<const std::uint8_t> bytes(const std::string& s) {
    // The span points into s's own storage, so it is valid only while s lives unchanged.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Names in `dir` other than `keep`.
std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
    // Every entry but `keep` is collected, so an empty result means the replacement left no
    // temporary file beside the target.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != keep) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        target_ = dir_ / "orvenna-velutone";
        // A runnable script with the unusual mode 0751 lets tests check that the mode bits carry
        // over and that the replaced file still runs.
        write_file(target_, "#!/bin/sh\necho old\n");
        ::chmod(target_.c_str(), 0751);
    }
    test::TempDir dir_;
    fs::path target_;
};

TEST_F(Install, ReplacesTheFileKeepingItsModeAndLeavesNothingElse) {
    // The padding follows the echo line as a shell comment, so the script still prints "new" while
    // the file grows to about 300 KB.
    const std::string next = "#!/bin/sh\necho new\n" + std::string(300000, '#');
    auto r = replace_file_atomically(target_, bytes(next));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(target_), next);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(test::run_command(target_.string()).output, "new\n");
    EXPECT_TRUE(others(dir_.path(), target_.filename()).empty());
}

TEST_F(Install, AnOpenReaderKeepsSeeingTheOldFileWhole) {
    const int fd = ::open(target_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(replace_file_atomically(target_, bytes("replacement")).has_value());
    char buf[64] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    // The descriptor opened before the replace still reads the old script, so the new content must
    // arrive as a new file under the name, not as writes into the old one.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "#!/bin/sh\necho old\n");
    EXPECT_EQ(read_file(target_), "replacement");
}

TEST_F(Install, FollowsASymbolicLinkToTheInstalledFile) {
    const fs::path link = dir_ / "link";
    fs::create_symlink(target_, link);
    ASSERT_TRUE(replace_file_atomically(link, bytes("through the link")).has_value());
    // The link must stay a link while the file it points at gets the new content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target_), "through the link");
}

TEST_F(Install, RefusesAMissingOrNonRegularTarget) {
    auto missing = replace_file_atomically(dir_ / "absent", bytes("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "cannot install the update to " + (dir_ / "absent").string() +
                  ": the installed file cannot be found: No such file or directory");
    fs::create_directory(dir_ / "folder");
    auto folder = replace_file_atomically(dir_ / "folder", bytes("x"));
    ASSERT_FALSE(folder.has_value());
    EXPECT_NE(folder.error().find("the installed file is not a regular file"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(Install, AFailedWriteLeavesTheOldFileWholeAndNoLeftovers) {
    // A file-size limit makes the write of the new file fail part way (root ignores permission
    // bits, but not this limit).
    const std::string before = read_file(target_);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of killing the test
    // process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = replace_file_atomically(target_, bytes(std::string(100000, 'n')));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("cannot write the new file: File too large"), std::string::npos)
        << r.error();
    EXPECT_EQ(read_file(target_), before);
    EXPECT_TRUE(others(dir_.path(), target_.filename()).empty());
}

}  // namespace
}  // namespace velutone::update
