// The process-wide logger: line format, whole lines under concurrency, and
// switching to a log file.
#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.hpp"

namespace quorvel::log {
namespace {

// Sends the log to a fresh file of a scratch directory for the test's
// lifetime and gives its contents back.
class LogToFile {
 public:
  LogToFile() {
    path_ = dir_.File("log.txt");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0);
    previous_ = SetFd(fd_);
  }
  ~LogToFile() {
    SetFd(previous_);
    ::close(fd_);
  }
  std::string Contents() const { return dir_.Read("log.txt"); }
  const testing::ScratchDir& dir() const { return dir_; }

 private:
  testing::ScratchDir dir_;
  std::string path_;
  int fd_ = -1;
  int previous_ = -1;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Prefix(std::time_t t, int offsetSeconds) {
  t += offsetSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// A zone far from UTC (and from the machine's own) shows whether the
// logger really uses local time.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(Log, LocalTimePrefixAndMessage) {
  ScopedZone zone("QRV-5:45");  // POSIX form: 5 h 45 min east of UTC
  LogToFile log;
  std::time_t before = std::time(nullptr);
  Print("hello world");
  std::time_t after = std::time(nullptr);
  std::string text = log.Contents();
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello world\n)")))
      << text;
  std::set<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) allowed.insert(Prefix(t, 5 * 3600 + 45 * 60));
  EXPECT_TRUE(allowed.contains(text.substr(0, 20))) << text;
}

TEST(Log, LineFeedAddedOnlyWhenMissing) {
  LogToFile log;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain\n"},
      {"ends with feed\n", "ends with feed\n"},
      {"", "\n"},
      {"two\n\n", "two\n\n"},
      {"inner\nfeed", "inner\nfeed\n"},
      {"carriage\r", "carriage\r\n"},
  };
  std::string want;
  for (const auto& [message, line] : cases) {
    Print(message);
    want += line;
  }
  // Drop the 20-character prefix of each record; records are found from
  // their known lengths since some hold more than one line.
  std::string text = log.Contents();
  std::string got;
  size_t pos = 0;
  for (const auto& [message, line] : cases) {
    ASSERT_LE(pos + 20 + line.size(), text.size());
    got += text.substr(pos + 20, line.size());
    pos += 20 + line.size();
  }
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(got, want);
}

TEST(Log, ConcurrentLinesStayWhole) {
  LogToFile log;
  constexpr int kThreads = 16;
  constexpr int kLines = 300;
  // Long lines make a torn write likely if lines were written in pieces.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string filler(static_cast<size_t>(500 + t * 37), static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        Print("t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<std::string> lines = Lines(log.Contents());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+) n(\d+) ([a-z]+))");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread keep their order";
    EXPECT_EQ(m[3].str(), std::string(static_cast<size_t>(500 + t * 37), static_cast<char>('a' + t)));
  }
}

TEST(Log, OpenFileAppendsAndNeverTruncates) {
  testing::ScratchDir dir;
  std::string path = dir.Write("server.log", "earlier line\n");
  int previous = SetFd(STDERR_FILENO);
  ASSERT_TRUE(OpenFile(path).ok());
  Print("first");
  Print("second");
  int opened = SetFd(previous);
  ::close(opened);

  std::vector<std::string> lines = Lines(dir.Read("server.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(lines[1].ends_with(" first")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" second")) << lines[2];

  // Opening again keeps everything, and writes go to the end even when
  // someone else has appended meanwhile.
  ASSERT_TRUE(OpenFile(path).ok());
  {
    int other = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "outside\n", 8), 8);
    ::close(other);
  }
  Print("third");
  opened = SetFd(previous);
  ::close(opened);
  lines = Lines(dir.Read("server.log"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "outside");
  EXPECT_TRUE(lines[4].ends_with(" third"));
}

TEST(Log, CreatedFileModeFollowsUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    testing::ScratchDir dir;
    std::string path = dir.File("new.log");
    mode_t old = ::umask(mask);
    Status s = OpenFile(path);
    ::umask(old);
    ASSERT_TRUE(s.ok()) << s.message();
    int opened = SetFd(STDERR_FILENO);
    ::close(opened);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << "umask " << std::oct << mask;
  }
}

TEST(Log, FailedOpenKeepsDestination) {
  LogToFile log;
  std::string bad = log.dir().path() + "/missing-dir/server.log";
  Status s = OpenFile(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(bad), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("No such file or directory"), std::string::npos) << s.message();

  std::string notDir = log.dir().Write("plain-file", "x");
  s = OpenFile(notDir + "/server.log");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("Not a directory"), std::string::npos) << s.message();

  Print("still here");
  std::vector<std::string> lines = Lines(log.Contents());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" still here"));
}

// What log rotation does: the file is renamed while lines are being
// written, then reopened by its path. Every line must land whole in exactly
// one file, each thread's lines in order across the files.
TEST(Log, ReopenUnderLoadLosesAndSplitsNoLine) {
  testing::ScratchDir dir;
  const std::string path = dir.File("server.log");
  int previous = SetFd(STDERR_FILENO);
  ASSERT_TRUE(OpenFile(path).ok());

  // The threads write until every rotation is done (and a bounded number of
  // lines at most); each rotation waits until lines have reached the file.
  constexpr int kThreads = 8;
  constexpr int kMostLines = 20000;
  constexpr int kRotations = 10;
  std::atomic<bool> stop{false};
  std::vector<int> written(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &stop, &written] {
      std::string filler(static_cast<size_t>(200 + t * 17), static_cast<char>('a' + t));
      for (int i = 0; i < kMostLines && !stop.load(); ++i) {
        Print("t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler);
        written[t] = i + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(20));  // many lines, not gigabytes
      }
    });
  }
  for (int r = 1; r <= kRotations; ++r) {
    struct stat st {};
    for (int wait = 0; wait < 2000 && (::stat(path.c_str(), &st) != 0 || st.st_size == 0); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(std::rename(path.c_str(), (path + "." + std::to_string(r)).c_str()), 0);
    Status reopened = Reopen();
    ASSERT_TRUE(reopened.ok()) << reopened.message();
  }
  stop = true;
  for (std::thread& th : threads) th.join();
  ::close(SetFd(previous));

  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+) n(\d+) ([a-z]+))");
  std::vector<int> next(kThreads, 0);
  for (int r = 1; r <= kRotations + 1; ++r) {
    const std::string name = r <= kRotations ? "server.log." + std::to_string(r) : "server.log";
    const std::string text = dir.Read(name);
    if (r <= kRotations) {
      EXPECT_FALSE(text.empty()) << name << " was rotated before a line reached it";
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
    for (const std::string& line : Lines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << name << ": " << line.substr(0, 80);
      int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[t]++) << name << ": a line lost, doubled or out of order";
      EXPECT_EQ(m[3].str().size(), static_cast<size_t>(200 + t * 17));
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], written[t]) << "thread " << t;
}

TEST(Log, ReopenThatFailsKeepsTheOldFile) {
  testing::ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.File("logs").c_str(), 0755), 0);
  const std::string path = dir.File("logs/server.log");
  int previous = SetFd(STDERR_FILENO);
  ASSERT_TRUE(OpenFile(path).ok());
  // The directory is gone: the file cannot be made again under its name.
  ASSERT_EQ(std::rename(dir.File("logs").c_str(), dir.File("moved").c_str()), 0);
  Status s = Reopen();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find(path), std::string::npos) << s.message();
  Print("still written");
  EXPECT_TRUE(Lines(dir.Read("moved/server.log")).back().ends_with(" still written"));
  ::close(SetFd(previous));

  // Without a log file there is nothing to reopen.
  LogToFile other;
  EXPECT_FALSE(Reopen().ok());
  Print("unchanged");
  EXPECT_TRUE(other.Contents().ends_with(" unchanged\n"));
}

}  // namespace
}  // namespace quorvel::log
