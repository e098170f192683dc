/*
 * Runs RotatingFile against a real temporary directory and checks the names, contents and
 * permission bits left on disk. The fixture gives each test its own directory, a fixed umask and a
 * clock that reads now_, so rotated names and ages can be predicted exactly. Writing and rotating
 * finish inside Write, but tidying runs on another thread, so a test that lists the directory must
 * go through Tidied first.
 */
#include "platform/log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2025-03-14T06:26:53.004Z
const system_clock::time_point kStart =
    system_clock::from_time_t(1741933613) + std::chrono::milliseconds(4);

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads until gzread returns 0 at the end or a negative number on an error. A file that cannot be
// opened gives a marker that no test expects.
std::string ReadGzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// The mask drops the file type and keeps the permission bits. If stat fails, the zeroed struct
// gives mode 0, which no test expects.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Files of a directory, by name.
std::vector<std::string> List(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator visits entries in no fixed order, and ElementsAre compares position by
  // position.
  std::sort(names.begin(), names.end());
  return names;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileTest() {
    char tmpl[] = "/tmp/rotating_file_test_XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    dir_ = ::mkdtemp(tmpl);
    // The umask belongs to the whole process and clears bits of each new file's mode. 022 leaves
    // 0755 and 0600 intact, whatever the caller's setting.
    old_umask_ = ::umask(022);
  }
  ~RotatingFileTest() override {
    ::umask(old_umask_);
    // The RotatingFile is a local of the test body, so it is destroyed, and its tidying stopped,
    // before the directory goes.
    fs::remove_all(dir_);
  }

  // The clock captures the fixture and reads now_ at each call, so advancing now_ changes the next
  // rotated name. now_ has no lock: change it only after Tidied, when the background task is not
  // reading it.
  RotatingFileOptions Options(std::int64_t max_size) {
    return {.filename = (dir_ / "r7-office.log").string(), .max_size = max_size, .clock = [this] {
              return now_;
            }};
  }
  // Waits for the background tidying so the directory can be inspected.
  static void Tidied(RotatingFile& file) {
    // The time limit turns a stuck tidying task into a failed test rather than a hang.
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    ASSERT_TRUE(file.WaitTidied(ctx));
    cancel();
  }

  fs::path dir_;
  system_clock::time_point now_ = kStart;
  mode_t old_umask_;
};

TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // RotatingFile looks.
  std::ofstream(dir_ / "r7-office.log") << "old\n";
  fs::permissions(dir_ / "r7-office.log", fs::perms(0644));
  RotatingFile file(Options(100));
  ASSERT_FALSE(file.Write("new\n"));
  EXPECT_EQ(ReadFile(dir_ / "r7-office.log"), "old\nnew\n");
  EXPECT_EQ(ModeOf(dir_ / "r7-office.log"), 0644u);
}

TEST_F(RotatingFileTest, RotatesBeforeTheWriteThatWouldPassTheMaximum) {
  RotatingFile file(Options(10));
  ASSERT_FALSE(file.Write("12345\n"));
  ASSERT_FALSE(file.Write("abcd\n"));  // 11 bytes would pass 10
  EXPECT_EQ(ReadFile(dir_ / "r7-office.log"), "abcd\n");
  EXPECT_EQ(ReadFile(dir_ / "r7-office-2025-03-14T06-26-53.004.log"), "12345\n");
  ASSERT_FALSE(file.Write("efghi"));  // exactly 10: no rotation
  EXPECT_EQ(ReadFile(dir_ / "r7-office.log"), "abcd\nefghi");
  // The mode comes from the first file, created with 0600 and copied across the rotation.
  EXPECT_EQ(ModeOf(dir_ / "r7-office.log"), 0600u);
}

TEST_F(RotatingFileTest, NewFileKeepsTheModeOfTheFileItReplaces) {
  std::ofstream(dir_ / "r7-office.log") << "123456789\n";
  fs::permissions(dir_ / "r7-office.log", fs::perms(0640));
  RotatingFile file(Options(12));
  // 10 bytes on disk plus 4 make 14, past 12, so the size found at opening has to count.
  ASSERT_FALSE(file.Write("abc\n"));  // the existing file is full already
  EXPECT_EQ(ReadFile(dir_ / "r7-office.log"), "abc\n");
  // 0640 differs from the default 0600, so it can only have been copied.
  EXPECT_EQ(ModeOf(dir_ / "r7-office.log"), 0640u);
  EXPECT_EQ(ReadFile(dir_ / "r7-office-2025-03-14T06-26-53.004.log"), "123456789\n");
}

TEST_F(RotatingFileTest, RefusesALineLongerThanTheMaximum) {
  RotatingFile file(Options(10));
  platform::Error err = file.Write("0123456789\n");
  EXPECT_EQ(err.Text(), "write length 11 exceeds maximum file size 10");
  // The length is checked before anything is opened, so a refused write leaves no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "r7-office.log"));
}

TEST_F(RotatingFileTest, CreatesMissingDirectoriesAndRetriesAfterFailure) {
  RotatingFileOptions options = Options(100);
  options.filename = (dir_ / "a" / "b" / "r7.log").string();
  // A regular file named "a" makes it impossible to create the directory "a/b".
  std::ofstream(dir_ / "a") << "a file where the directory should be";
  RotatingFile file(options);
  EXPECT_TRUE(file.Write("x\n"));
  EXPECT_TRUE(file.Write("y\n"));

  fs::remove(dir_ / "a");
  // The same object recovers once the obstacle is gone. The file then holds just "z\n": data from
  // failed writes is not kept for later.
  ASSERT_FALSE(file.Write("z\n"));
  EXPECT_EQ(ReadFile(options.filename), "z\n");
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0755u);
  EXPECT_EQ(ModeOf(options.filename), 0600u);
}

TEST_F(RotatingFileTest, KeepsTheThreeNewestRotatedFilesCompressed) {
  RotatingFileOptions options = Options(6);
  options.max_backups = 3;
  options.max_age_days = 28;
  options.compress = true;
  RotatingFile file(options);
  // Five lines: four rotations, a second apart.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_FALSE(file.Write("line" + std::to_string(i) + "\n"));
    Tidied(file);
    now_ += 1s;
  }
  EXPECT_THAT(List(dir_),
              ::testing::ElementsAre("r7-office-2025-03-14T06-26-55.004.log.gz",
                                     "r7-office-2025-03-14T06-26-56.004.log.gz",
                                     "r7-office-2025-03-14T06-26-57.004.log.gz", "r7-office.log"));
  EXPECT_EQ(ReadGzip(dir_ / "r7-office-2025-03-14T06-26-55.004.log.gz"), "line2\n");
  EXPECT_EQ(ReadGzip(dir_ / "r7-office-2025-03-14T06-26-57.004.log.gz"), "line4\n");
  EXPECT_EQ(ModeOf(dir_ / "r7-office-2025-03-14T06-26-57.004.log.gz"), 0600u);
  EXPECT_EQ(ReadFile(dir_ / "r7-office.log"), "line5\n");
}

// All these files are created during the test, so only the time in a name can make one old. From 2
// February to 14 March is 40 days, past 28. Two backups are under the limit of 3, so age alone
// removes the first. The name without a valid time is neither removed nor compressed.
TEST_F(RotatingFileTest, RemovesRotatedFilesOlderThanTheMaximumAge) {
  // Left by earlier runs: one 40 days old, one a day old and compressed, one
  // that only looks similar.
  std::ofstream(dir_ / "r7-office-2025-02-02T06-26-53.004.log") << "ancient\n";
  std::ofstream(dir_ / "r7-office-2025-03-13T06-26-53.004.log.gz") << "gz";
  std::ofstream(dir_ / "r7-office-notatime.log") << "other\n";
  RotatingFileOptions options = Options(100);
  options.max_backups = 3;
  options.max_age_days = 28;
  options.compress = true;
  RotatingFile file(options);
  ASSERT_FALSE(file.Write("first\n"));  // first open tidies
  Tidied(file);
  EXPECT_THAT(List(dir_), ::testing::ElementsAre("r7-office-2025-03-13T06-26-53.004.log.gz",
                                                 "r7-office-notatime.log", "r7-office.log"));
}

TEST_F(RotatingFileTest, AFileAndItsCompressedFormCountOnce) {
  std::ofstream(dir_ / "r7-office-2025-03-10T00-00-00.000.log") << "a\n";
  std::ofstream(dir_ / "r7-office-2025-03-10T00-00-00.000.log.gz") << "gz";
  std::ofstream(dir_ / "r7-office-2025-03-11T00-00-00.000.log") << "b\n";
  std::ofstream(dir_ / "r7-office-2025-03-09T00-00-00.000.log") << "c\n";
  RotatingFileOptions options = Options(100);
  // Newest first, 11 March is one backup and the 10 March pair the second, so 9 March goes.
  // Counted singly, the pair would pass the limit and lose a file.
  options.max_backups = 2;
  RotatingFile file(options);
  ASSERT_FALSE(file.Write("x\n"));
  Tidied(file);
  EXPECT_THAT(List(dir_),
              ::testing::ElementsAre("r7-office-2025-03-10T00-00-00.000.log",
                                     "r7-office-2025-03-10T00-00-00.000.log.gz",
                                     "r7-office-2025-03-11T00-00-00.000.log", "r7-office.log"));
}

}  // namespace
}  // namespace platform::log
