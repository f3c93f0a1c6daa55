/*
 * Tests the folder scan. scan_directory lists one folder's audio files, without recursing, in byte
 * order of their names: "A.wav" comes before "b.flac". Each entry carries a lowercased extension
 * and lossless and lossy-warning flags, and the scan prints one count line on standard output.
 * file_extension and utf8_lossy are also tested on their own, for the naming and broken-UTF-8
 * rules.
 */
#include "local/scan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "local/formats.hpp"
#include "support/process.hpp"

namespace velutone::local {
namespace {

namespace fs = std::filesystem;

// Creates or truncates the file with one byte; the temporary stream is closed at the end of the
// statement.
void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

TEST(ScanDirectory, ListsAudioFilesByByteOrderWithTheirClasses) {
    test::TempDir dir;
    for (const char* name : {"b.flac", "A.wav", "c.MP3", "d.m4a", "e.txt", "f"})
        touch(dir / name);
    // A folder with an audio-like name must not be listed, so only four of the seven entries
    // count.
    fs::create_directory(dir / "g.flac");

    // Standard output is captured around the scan alone, so the count line can be compared
    // exactly.
    test::CapturedFd out(1);
    const auto tracks = scan_directory(dir.path());
    const std::string printed = out.text();

    ASSERT_EQ(tracks.size(), 4u);
    const std::string expected =
        R"([{"path":"P/A.wav","filename":"A.wav","extension":"wav","is_lossless":true,"is_lossy_warning":false,"kammerton":null},)"
        R"({"path":"P/b.flac","filename":"b.flac","extension":"flac","is_lossless":true,"is_lossy_warning":false,"kammerton":null},)"
        R"({"path":"P/c.MP3","filename":"c.MP3","extension":"mp3","is_lossless":false,"is_lossy_warning":true,"kammerton":null},)"
        R"({"path":"P/d.m4a","filename":"d.m4a","extension":"m4a","is_lossless":false,"is_lossy_warning":false,"kammerton":null}])";
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& t : tracks)
        all.push_back(to_json(t));
    std::string text = all.dump();
    // The temporary folder's path differs on every run, so each occurrence becomes "P" before
    // comparing with the fixed text.
    for (std::size_t at; (at = text.find(dir.path().string())) != std::string::npos;)
        text.replace(at, dir.path().string().size(), "P");
    EXPECT_EQ(text, expected);
    EXPECT_EQ(printed, "[Local] Found 4 audio files in \"" + dir.path().string() + "\"\n");
}

TEST(ScanDirectory, FollowsLinksToFilesButNotToFolders) {
    test::TempDir dir;
    fs::create_directory(dir / "sub");
    touch(dir / "sub" / "real.flac");
    fs::create_symlink(dir / "sub" / "real.flac", dir / "link.flac");
    fs::create_directory_symlink(dir / "sub", dir / "folder.wav");
    // The dangling link and the folder link are both skipped, and real.flac sits in an unscanned
    // subfolder, so only link.flac remains.
    fs::create_symlink(dir / "missing.flac", dir / "dangling.flac");
    const auto tracks = scan_directory(dir.path());
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].filename, "link.flac");
}

TEST(ScanDirectory, EmptyFolderAndFilePathGiveEmptyLists) {
    test::TempDir dir;
    touch(dir / "x.flac");
    // A path to a file rather than a folder yields an empty list.
    EXPECT_TRUE(scan_directory(dir / "x.flac").empty());
    fs::create_directory(dir / "empty");
    test::CapturedFd out(1);
    EXPECT_TRUE(scan_directory(dir / "empty").empty());
    EXPECT_EQ(out.text(), "[Local] Found 0 audio files in \"" + (dir / "empty").string() + "\"\n");
}

TEST(ScanDirectory, ReplacesInvalidUtf8InNamesAndKeepsTheFile) {
    test::TempDir dir;
    touch(dir / "caf\xE9.flac");  // Latin-1 é
    const auto tracks = scan_directory(dir.path());
    ASSERT_EQ(tracks.size(), 1u);
    // The lone byte E9 becomes U+FFFD, encoded as EF BF BD, and the track is still kept.
    EXPECT_EQ(tracks[0].filename, "caf\xEF\xBF\xBD.flac");
    EXPECT_NO_THROW((void)to_json(tracks[0]).dump());
}

TEST(FileExtension, FollowsTheFileNameRules) {
    struct Case {
        const char* path;
        std::optional<std::string> ext;
    };
    // A name that is only a dot plus a word has no extension, a trailing dot gives an empty one,
    // case is kept, and invalid UTF-8 gives none.
    const Case cases[] = {
        {"/a/b.flac", "flac"},       {"/a/.flac", std::nullopt}, {"/a/x.tar.Opus", "Opus"},
        {"/a/noext", std::nullopt},  {"/a/trail.", ""},          {"/a/.hidden.wav", "wav"},
        {"/a/b.\xFF", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated 3-byte sequence
    // Each byte of an encoded surrogate is replaced on its own, giving three replacement
    // characters.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace velutone::local
