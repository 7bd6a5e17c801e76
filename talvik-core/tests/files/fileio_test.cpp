#include "files/fileio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvik-fileio-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  static void put(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  [[nodiscard]] std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(FileIo, WriteCreatesAndReplacesWholeContent) {
  const std::string target = path("map.enc");
  ASSERT_TRUE(talvik::write_file_atomic(target, std::string("long old content\0x", 19)));
  ASSERT_TRUE(talvik::write_file_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  ASSERT_TRUE(talvik::write_file_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(entries(), std::set<std::string>{"map.enc"});  // no temporary left behind
}

// A FIFO is written in place (its reader gets the bytes) and stays a FIFO.
TEST_F(FileIo, WriteIntoFifoInPlace) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = slurp(fifo); });
  ASSERT_TRUE(talvik::write_file_atomic(fifo, "through the pipe"));
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(entries(), std::set<std::string>{"fifo"});
}

// Chains of links, relative and absolute, dangling or not: the name at the
// end of the chain gets the content and every link stays a link.
TEST_F(FileIo, WriteFollowsLinkChainsEvenDangling) {
  fs::create_directory(path("sub"));
  fs::create_symlink("sub/middle", path("first"));
  fs::create_symlink(path("sub/last"), path("sub/middle"));  // absolute
  fs::create_symlink("../target.bin", path("sub/last"));     // dangling, relative to sub/
  ASSERT_TRUE(talvik::write_file_atomic(path("first"), "new"));
  EXPECT_EQ(slurp(path("target.bin")), "new");
  for (const char* link : {"first", "sub/middle", "sub/last"}) EXPECT_TRUE(fs::is_symlink(path(link))) << link;

  fs::create_symlink("loop_b", path("loop_a"));
  fs::create_symlink("loop_a", path("loop_b"));
  EXPECT_EQ(talvik::write_file_atomic(path("loop_a"), "x").error().text(),
            "IO error: Too many levels of symbolic links (os error 40)");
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
  const Case cases[] = {
      {path("occupied"), "IO error: Is a directory (os error 21)"},
      {path("missing/out.enc"), "IO error: No such file or directory (os error 2)"},
      {path("plain/out.enc"), "IO error: Not a directory (os error 20)"},
      {std::string("out\0.enc", 8), "IO error: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto written = talvik::write_file_atomic(c.target, "replacement");
    ASSERT_FALSE(written) << c.target;
    EXPECT_EQ(written.error().text(), c.message);
  }
  EXPECT_EQ(slurp(path("occupied/keep.txt")), "precious");
  EXPECT_EQ(slurp(path("plain")), "file");
  EXPECT_EQ(entries(), (std::set<std::string>{"occupied", "plain"}));
}

TEST_F(FileIo, ReadWholeFiles) {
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
// with the same errors.
TEST_F(FileIo, ReadFileHeads) {
  put(path("short"), "SAR");
  put(path("long"), std::string(100000, 'x'));
  struct Case {
    std::string file;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"short", 4, "SAR"}, {"short", 3, "SAR"}, {"short", 2, "SA"}, {"short", 0, ""},
      {"long", 4, "xxxx"}, {"long", 20000, std::string(20000, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(*talvik::read_file_head(path(c.file), c.max), c.expected) << c.file << c.max;
  EXPECT_EQ(talvik::read_file_head(path("absent"), 4).error().text(),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(talvik::read_file_head(dir_.string(), 4).error().text(), "IO error: Is a directory (os error 21)");
}

// Only regular files are read whole: a device may never end and a FIFO may
// wait forever for a writer. Each is refused at once, before any byte is read.
// A bounded head read takes them, and a FIFO without a writer reads as empty.
TEST_F(FileIo, ReadersRefuseSpecialFiles) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string& special : {std::string("/dev/zero"), std::string("/dev/urandom"), path("fifo")}) {
    EXPECT_EQ(talvik::read_file(special).error().text(), "IO error: not a regular file") << special;
    EXPECT_EQ(talvik::read_text_file(special).error().text(), "IO error: not a regular file") << special;
  }
  EXPECT_EQ(talvik::read_file_head("/dev/zero", 4), std::string(4, '\0'));
  EXPECT_EQ(talvik::read_file_head("/dev/urandom", 4).value().size(), 4u);
  EXPECT_EQ(talvik::read_file_head(path("fifo"), 4), std::string());
}

TEST_F(FileIo, TextMustBeUtf8) {
  put(path("arabic"), "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8");
  EXPECT_EQ(*talvik::read_text_file(path("arabic")), "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8");
  put(path("latin1"), "caf\xE9");
  EXPECT_EQ(talvik::read_text_file(path("latin1")).error().text(), "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(talvik::read_text_file(path("absent")).error().text(),
            "IO error: No such file or directory (os error 2)");
}

}  // namespace
