/*
 * Tests talvik's file helpers: atomic whole-file writes, whole-file and bounded-head reads, and
 * UTF-8 text reads, including the exact error text each failure must produce. Each test runs in a
 * fresh temporary directory that the fixture creates and removes. The fixture's helpers read,
 * write and list files with the standard library alone, so the checks never depend on the code
 * under test. Listing the directory after a write is how the tests prove that no temporary file
 * was left beside the target.
 */
#include "talvik/fileio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvik-fileio-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so pattern holds the real
    // directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all also runs after a failed test, taking the whole tree with it.
  void TearDown() override { fs::remove_all(dir_); }

  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  static void put(const std::string& p, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the next line runs.
    std::ofstream(p, std::ios::binary) << content;
  }

  // Only names directly in dir_ are listed, which is where a temporary written beside a target
  // would show up.
  [[nodiscard]] std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(FileIo, WriteCreatesAndReplacesWholeContent) {
  const std::string target = path("map.enc");
  // The first content is 19 bytes and holds NUL bytes, so the later 3-byte write must replace the
  // file rather than overwrite its start in place.
  ASSERT_TRUE(talvik::write_file_atomic(target, std::string("long old content\0x", 19)));
  ASSERT_TRUE(talvik::write_file_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  ASSERT_TRUE(talvik::write_file_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(entries(), std::set<std::string>{"map.enc"});  // no temporary left behind
}

TEST_F(FileIo, WriteKeepsModeAndFollowsLinks) {
  const std::string target = path("real.bin");
  put(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink("real.bin", path("link.bin"));
  ASSERT_TRUE(talvik::write_file_atomic(path("link.bin"), "new"));
  EXPECT_TRUE(fs::is_symlink(path("link.bin")));
  EXPECT_EQ(slurp(target), "new");
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  // The 07777 mask drops the file-type bits and keeps only the permission and special bits.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), (std::set<std::string>{"link.bin", "real.bin"}));
}

// Failures that happen even for root: each leaves what was there untouched
// and no temporary file behind.
TEST_F(FileIo, FailedWriteLeavesTargetAndNoLeftovers) {
  fs::create_directory(path("occupied"));
  put(path("occupied/keep.txt"), "precious");
  put(path("plain"), "file");
  struct Case {
    std::string target;
    const char* message;
  };
  // Two cases fail on the parent path, which is absent or is a plain file. One fails on a
  // directory at the target. The last has a NUL inside the name, so it must fail before anything
  // is created.
  const Case cases[] = {
      {path("occupied"), "IO error: Is a directory (os error 21)"},
      {path("missing/out.enc"), "IO error: No such file or directory (os error 2)"},
      {path("plain/out.enc"), "IO error: Not a directory (os error 20)"},
      {std::string("out\0.enc", 8), "IO error: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto written = talvik::write_file_atomic(c.target, "replacement");
    // ASSERT stops the loop at the first unexpected success, before error() is read from a value
    // that holds no error.
    ASSERT_FALSE(written) << c.target;
    EXPECT_EQ(written.error().text(), c.message);
  }
  EXPECT_EQ(slurp(path("occupied/keep.txt")), "precious");
  EXPECT_EQ(slurp(path("plain")), "file");
  EXPECT_EQ(entries(), (std::set<std::string>{"occupied", "plain"}));
}

TEST_F(FileIo, ReadWholeFiles) {
  // 3 << 20 is 3 MiB. The i >> 9 term changes every 512 bytes, so byte 512 is 1 while byte 0 is 0,
  // and a misplaced chunk would not compare equal.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  put(path("big"), big);
  EXPECT_EQ(*talvik::read_file(path("big")), big);
  put(path("empty"), "");
  EXPECT_EQ(*talvik::read_file(path("empty")), "");
  // Files whose size the kernel does not report up front are read to the end too.
  EXPECT_FALSE(talvik::read_file("/proc/self/status")->empty());

  EXPECT_EQ(talvik::read_file(path("absent")).error().text(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(talvik::read_file(dir_.string()).error().text(), "IO error: Is a directory (os error 21)");
}

// The head of a file is read with the same loop: at most the bytes asked for,
// from files of any kind, with the same errors.
TEST_F(FileIo, ReadFileHeads) {
  put(path("short"), "SAR");
  put(path("long"), std::string(100000, 'x'));
  struct Case {
    std::string file;
    std::size_t max;
    std::string expected;
  };
  // The limits cover a limit above the file size, one equal to it, one below it and zero. The
  // 20000 case shows a large limit still stops well short of a 100000-byte file.
  const Case cases[] = {
      {"short", 4, "SAR"}, {"short", 3, "SAR"}, {"short", 2, "SA"}, {"short", 0, ""},
      {"long", 4, "xxxx"}, {"long", 20000, std::string(20000, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(*talvik::read_file_head(path(c.file), c.max), c.expected) << c.file << c.max;
  EXPECT_EQ(talvik::read_file_head("/dev/zero", 5)->size(), 5u);  // never reads past what it asked for
  EXPECT_EQ(talvik::read_file_head(path("absent"), 4).error().text(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(talvik::read_file_head(dir_.string(), 4).error().text(), "IO error: Is a directory (os error 21)");
}

TEST_F(FileIo, TextMustBeUtf8) {
  put(path("arabic"), "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8");
  EXPECT_EQ(*talvik::read_text_file(path("arabic")), "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8");
  // The final byte 0xE9 starts a multi-byte UTF-8 sequence with no continuation bytes after it, so
  // the content is invalid.
  put(path("latin1"), "caf\xE9");
  EXPECT_EQ(talvik::read_text_file(path("latin1")).error().text(), "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(talvik::read_text_file(path("absent")).error().text(),
            "IO error: No such file or directory (os error 2)");
}

}  // namespace
