// The server binary's start-up, run as a real process: command line, the
// configuration's messages and exit statuses, the log file and the banner.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchDir;

// Runs the real server binary as a child process and compares its exit status, standard output and
// logged messages with exact expectations. Configurations that must stop the server go through
// RunProcess, which waits for the end, mostly by way of RunWithConfig. Configurations that must
// leave it running go through StartServer or a shell command, and the test then waits for a known
// line to appear on standard error or in the log file. Messages strips the timestamps, so both
// kinds compare plain texts. The banner is the dividing mark: start-up failures must end without
// it, and the running cases look for it or for a later line.
constexpr auto kGenerous = 60s;
// Serves both as a substring to wait for and as a complete message to compare, so it has to match
// the server's text to the last character.
const std::string kBanner = "quorvel server 3.5.0 startup...";

// The messages of a log text, after checking that every line carries the
// "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> Messages(const std::string& log) {
  // The pattern covers exactly 20 characters: 10 for the date, a space, 8 for the time and a
  // closing space. The 20s below are this length and must change together with it.
  static const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  size_t pos = 0;
  // Stepping past each newline means a final newline yields no empty extra message, while an
  // unfinished last line is still taken, which matters when a running server's output is read
  // halfway.
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    // The size test comes first so that a short line fails by itself. EXPECT rather than ASSERT is
    // needed because gtest's fatal assertions can't be used in a function that returns a value.
    EXPECT_TRUE(line.size() >= 20 && std::regex_match(line.substr(0, 20), prefix))
        << "not a log line: " << line;
    // A line too short for the prefix is kept whole, so the caller's comparison shows it as well.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

// Runs the server on a configuration file to its end.
ProcessResult RunWithConfig(const ScratchDir& dir, const std::string& ini) {
  std::string path = dir.Write("quorvel.ini", ini);
  return RunProcess(QUORVEL_BINARY, {"-c", path}, kGenerous);
}

// Settings that let the server start without touching the network beyond
// loopback: any port the system picks.
const std::string kRunnable =
    "[server]\n"
    "db = sqlite\n"
    "constr = :memory:\n"
    "interface = 127.0.0.1\n"
    "port = 0\n"
    "lower_case_column = false\n"
    "max_rows = 100\n";

// Pins down that the one accepted form is "-c" and a path as two separate arguments. The lists
// vary the number of arguments, the spelling of the option, the joined "-c=" form and the position
// of "-c".
TEST(Startup, UsageErrors) {
  const std::vector<std::vector<std::string>> argLists = {
      {"quorvel.ini"}, {"-c"},      {"-C", "quorvel.ini"}, {"--c", "quorvel.ini"},
      {"-c=quorvel.ini"}, {"-c=quorvel.ini", "x"}, {"-c", "quorvel.ini", "extra"}, {"a", "-c"},
  };
  for (const auto& args : argLists) {
    std::string shown;
    // Brackets around each argument keep the boundaries visible in a failure: [-c=quorvel.ini] [x]
    // can't be mistaken for one argument.
    for (const std::string& a : args) shown += " [" + a + "]";
    ProcessResult r = RunProcess(QUORVEL_BINARY, args, kGenerous);
    EXPECT_TRUE(r.exited) << shown;
    EXPECT_EQ(r.exitStatus, 0) << shown;
    // The space before the newline is part of the expected text; an editor that trims it from the
    // literal breaks the test.
    EXPECT_EQ(r.out, "Usage: quorvel -c path_to_ini \n") << shown;
    EXPECT_EQ(r.err, "") << shown << ": nothing may be logged";
  }
}

TEST(Startup, DefaultPathWhenNoArgument) {
  const std::string path = "/usr/local/etc/quorvel.ini";
  struct stat st {};
  // With a real file at the default path the server would load it and might keep running, so the
  // outcome below can be expected only where the file is absent.
  if (::stat(path.c_str(), &st) == 0) GTEST_SKIP() << path << " exists on this machine";
  ProcessResult r = RunProcess(QUORVEL_BINARY, {}, kGenerous);
  ASSERT_TRUE(r.exited);
  // A configuration that cannot be read ends the process with status 0, so the messages, not the
  // status, tell this from success.
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Messages(r.err),
            (std::vector<std::string>{
                "loading setting file " + path,
                "error reading config " + path + " open " + path + ": No such file or directory"}));
}

// Covers two groups of endings. A missing db or constr and a syntax error give status 0, while a
// port or lower_case_column that doesn't parse gives 9. The message lists also fix the order of
// the checks: "no port" reports the default interface before the port error.
TEST(Startup, ConfigurationThatStopsTheProcess) {
  struct Case {
    const char* name;
    std::string ini;
    std::vector<std::string> messages;  // after "loading setting file"
    int status;
  };
  const std::string required = "[server]\ndb = sqlite\nconstr = :memory:\n";
  const std::vector<Case> cases = {
      {"no db", "[server]\nconstr = x\nport = 1\nlower_case_column = 1\n",
       {"dbtype not found"}, 0},
      {"db only in DEFAULT", "db = sqlite\nconstr = x\n[server]\n", {"dbtype not found"}, 0},
      {"no constr", "[server]\ndb = sqlite\n", {"Connection string is empty or not set"}, 0},
      {"syntax error", "[server]\ndb = sqlite\nport 8080\n",
       {"error reading config PATH key-value delimiter not found: port 8080"}, 0},
      {"no port", required + "lower_case_column = 1\n",
       {"interface set to 0.0.0.0", "error reading port parsing \"\": invalid syntax"}, 9},
      {"bad port", required + "interface = 127.0.0.1\nport = 08080\nlower_case_column = 1\n",
       {"error reading port parsing \"08080\": invalid syntax"}, 9},
      {"no lower_case_column", required + "interface = 127.0.0.1\nport = 0\n",
       {"error reading lower_case_column parsing \"\": invalid syntax"}, 9},
      {"bad lower_case_column",
       required + "interface = 127.0.0.1\nport = 0\nlower_case_column = yes please\n",
       {"error reading lower_case_column parsing \"yes please\": invalid syntax"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ProcessResult r = RunWithConfig(dir, c.ini);
    // A fatal failure here leaves the whole test, so the remaining cases don't run; the trace
    // above names the case that stopped it.
    ASSERT_TRUE(r.exited) << "still running or killed; stderr: " << r.err;
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.out, "");
    std::string path = dir.File("quorvel.ini");
    std::vector<std::string> want{"loading setting file " + path};
    // Taken by value because the placeholder is replaced in the copy; the case table is const.
    for (std::string m : c.messages) {
      // The scratch path is known only at run time, so the table writes PATH for it. "error
      // reading config PATH key-value ..." becomes the same text with the real file name. One
      // occurrence per message is replaced.
      if (size_t p = m.find("PATH"); p != std::string::npos) m.replace(p, 4, path);
      want.push_back(m);
    }
    // Whole lists are compared, so an extra line after the fatal message fails too.
    EXPECT_EQ(Messages(r.err), want);
    EXPECT_EQ(r.err.find(kBanner), std::string::npos);
  }
}

TEST(Startup, MissingConfigFile) {
  ScratchDir dir;
  std::string path = dir.File("absent.ini");
  ProcessResult r = RunProcess(QUORVEL_BINARY, {"-c", path}, kGenerous);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(Messages(r.err),
            (std::vector<std::string>{
                "loading setting file " + path,
                "error reading config " + path + " open " + path + ": No such file or directory"}));
}

// Starts the server on `ini` in the background; it is killed by its PID
// when the returned object goes.
std::unique_ptr<BackgroundProcess> StartServer(const ScratchDir& dir, const std::string& ini) {
  std::string path = dir.Write("quorvel.ini", ini);
  return BackgroundProcess::Start(QUORVEL_BINARY, {"-c", path});
}

TEST(Startup, DefaultsLoggedThenBanner) {
  ScratchDir dir;
  // The port is out of range, so whatever listener runs after start-up can
  // never bind the default all-interfaces address.
  auto p = StartServer(dir, "[server]\ndb = sqlite\nconstr = :memory:\nport = 70000\n"
                            "lower_case_column = on\n");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr(kBanner, kGenerous)) << p->Stderr();
  std::vector<std::string> messages = Messages(p->Stderr());
  // At least four, not exactly four: the server goes on running after the banner and may have
  // logged more by the time its output is read.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4),
            (std::vector<std::string>{"loading setting file " + dir.File("quorvel.ini"),
                                      "interface set to 0.0.0.0",
                                      "max_rows not set, set default to 0", kBanner}));
  // Log lines belong on standard error; standard output stays empty even for a server that
  // started.
  EXPECT_EQ(p->Stdout(), "");
}

TEST(Startup, KeepsRunningAfterStartUp) {
  ScratchDir dir;
  auto p = StartServer(dir, kRunnable);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr(kBanner, kGenerous)) << p->Stderr();
  std::vector<std::string> messages = Messages(p->Stderr());
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "loading setting file " + dir.File("quorvel.ini"));
  // kRunnable sets interface and max_rows, so neither default is reported and the banner directly
  // follows the loading line.
  EXPECT_EQ(messages[1], kBanner) << "nothing to report for a complete file";
  EXPECT_FALSE(p->WaitForExit(1s)) << "the server must not end by itself";
  ProcessResult r = p->Kill();
  // The process can end by this signal only if it was still alive when Kill was called, which
  // confirms the check above.
  EXPECT_EQ(r.termSignal, SIGKILL);
}

// The password holds a space and stands in single quotes, so masking must cover the quoted value
// as a whole: password='se cret' becomes password=****, with dbname=app still readable after it.
// The certificate files are never written here, and the banner is expected all the same.
TEST(Startup, VerboseShowsMaskedConnectionStringAndCerts) {
  ScratchDir dir;
  auto p = StartServer(dir,
                       "[server]\n"
                       "db = postgres\n"
                       "constr = `host=127.0.0.1 user=app password='se cret' dbname=app`\n"
                       "interface = 127.0.0.1\n"
                       "port = 0\n"
                       "lower_case_column = false\n"
                       "max_rows = 10\n"
                       "verbose = true\n"
                       "[ssl]\n"
                       "certFile = " + dir.File("cert.pem") + "\n"
                       "keyFile = " + dir.File("key.pem") + "\n");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr(kBanner, kGenerous)) << p->Stderr();
  std::string err = p->Stderr();
  // Searches the complete output rather than the one line that shows the connection string, so a
  // leak in another message is caught as well.
  EXPECT_EQ(err.find("se cret"), std::string::npos) << err;
  std::vector<std::string> messages = Messages(err);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[1],
            "read config db=postgres connStr=host=127.0.0.1 user=app password=**** dbname=app "
            "port=0");
  EXPECT_EQ(messages[2], "certs " + dir.File("cert.pem") + ", " + dir.File("key.pem"));
  EXPECT_EQ(messages[3], kBanner);
}

TEST(Startup, LogFileInMissingDirectory) {
  ScratchDir dir;
  std::string logPath = dir.File("no-such-dir/quorvel.log");
  // kRunnable ends with a newline inside [server], so the appended logfile key is read as part of
  // that section.
  ProcessResult r = RunWithConfig(dir, kRunnable + "logfile = " + logPath + "\n");
  ASSERT_TRUE(r.exited) << r.err;
  // Status 1 sets this failure apart from the configuration errors, which end with 0 or 9.
  EXPECT_EQ(r.exitStatus, 1);
  std::vector<std::string> messages = Messages(r.err);
  ASSERT_EQ(messages.size(), 2u) << r.err;
  EXPECT_EQ(messages[1], "open " + logPath + ": No such file or directory");
  EXPECT_EQ(r.err.find(kBanner), std::string::npos);
}

TEST(Startup, LogFileIsAppendedAndTakesTheLaterLines) {
  ScratchDir dir;
  // The seed line carries a valid prefix so that Messages accepts it. It must come out first
  // afterwards, which would fail if the server truncated the file.
  std::string logPath = dir.Write("quorvel.log", "2001/01/01 00:00:00 an earlier run\n");
  auto p = StartServer(dir, kRunnable + "verbose = yes\nlogfile = " + logPath + "\n");
  ASSERT_TRUE(p);

  // The banner is the last start-up line and goes to the file only.
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  // Three things end the wait: the banner, the deadline or the server's exit. The loop itself
  // reports nothing, so the checks after it decide the result.
  while (dir.Read("quorvel.log").find(kBanner) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && p->Running()) {
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> inFile = Messages(dir.Read("quorvel.log"));
  ASSERT_GE(inFile.size(), 2u) << dir.Read("quorvel.log");
  EXPECT_EQ(inFile[0], "an earlier run");
  EXPECT_EQ(inFile[1], kBanner);

  // The configuration's lines came before the file was opened.
  std::vector<std::string> onStderr = Messages(p->Stderr());
  // Exact equality shows that nothing more reaches standard error once the log file has taken
  // over; the banner in particular must not appear in both places.
  EXPECT_EQ(onStderr, (std::vector<std::string>{
                          "loading setting file " + dir.File("quorvel.ini"),
                          "read config db=sqlite connStr=:memory: port=0"}));
  EXPECT_TRUE(p->Running());

  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "existing file's mode is left alone";
}

TEST(Startup, LogFileCreatedWithMode0644) {
  ScratchDir dir;
  std::string logPath = dir.File("new.log");
  // Written by hand instead of through StartServer, because the binary is launched by a shell
  // here.
  std::string iniPath = dir.Write("quorvel.ini", kRunnable + "logfile = " + logPath + "\n");
  // Run under umask 022 through the shell, so the expectation doesn't
  // depend on the test runner's own mask.
  auto p = BackgroundProcess::Start(
      "/bin/sh", {"-c", std::string("umask 022 && exec '") + QUORVEL_BINARY + "' -c '" + iniPath + "'"});
  ASSERT_TRUE(p);
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (dir.Read("new.log").find(kBanner) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && p->Running()) {
    std::this_thread::sleep_for(20ms);
  }
  // Fatal, so that a server that never wrote its banner is reported with its standard error
  // instead of as a puzzling stat failure.
  ASSERT_NE(dir.Read("new.log").find(kBanner), std::string::npos) << p->Stderr();
  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  // The umask takes the write bit from group and others, so a file requested with 0666 or with
  // 0644 ends up as 0644 either way.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Every shipped example file is a working configuration: the server reads
// it, starts its listener (on a port of the system's choosing) and stays up.
TEST(Startup, ShippedExamplesStartTheListener) {
  const std::filesystem::path examples = std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(examples)) {
    if (entry.path().extension() != ".ini") continue;
    ++seen;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // "port = 8080" at the start of a line becomes "port = 0", so examples can't collide with a
    // port in use. $1 puts back the newline the pattern consumed; without it the line would join
    // the previous one.
    std::string ini = std::regex_replace(text.str(), std::regex(R"((^|\n)port = \d+)"), "$1port = 0");
    std::smatch db;
    // Group 2 is the database name, "sqlite" for "db = sqlite". The match refers into `ini`, so
    // that string must stay unchanged while `db` is in use.
    ASSERT_TRUE(std::regex_search(ini, db, std::regex(R"((^|\n)db = (\w+))")));
    ScratchDir dir;
    auto p = StartServer(dir, ini);
    ASSERT_TRUE(p);
    // Shows the configured port 0, not the one the system picked, and requires each example to
    // listen on 127.0.0.1.
    std::string startLine = "start server at 127.0.0.1:0 db=" + db[2].str();
    EXPECT_TRUE(p->WaitForStderr(startLine, kGenerous)) << p->Stderr();
    EXPECT_FALSE(p->WaitForExit(300ms)) << p->Stderr();
  }
  // Without this the test would pass on a directory that holds no .ini file at all.
  EXPECT_GE(seen, 1);
}

// A connection string the driver cannot read is reported once at start-up,
// without its content, and the server still starts.
TEST(Startup, WarnsOfAnUnreadableConnectionString) {
  ScratchDir dir;
  // The unquoted space leaves "sesame" as a stray word outside any key=value pair, which makes the
  // string unreadable.
  auto p = StartServer(dir, "[server]\ndb = postgres\nconstr = `host=127.0.0.1 password=open sesame`\n"
                            "interface = 127.0.0.1\nport = 0\nlower_case_column = false\nmax_rows = 1\n");
  ASSERT_TRUE(p);
  std::string start = "start server at 127.0.0.1:0 db=postgres";
  // Waits for the listener's line rather than the banner, because the warning is expected after
  // the banner and could otherwise be missing from the captured text.
  ASSERT_TRUE(p->WaitForStderr(start, kGenerous)) << p->Stderr();
  std::string err = p->Stderr();
  EXPECT_EQ(err.find("sesame"), std::string::npos) << err;
  std::vector<std::string> messages = Messages(err);
  ASSERT_GE(messages.size(), 3u) << err;
  EXPECT_EQ(messages[1], kBanner);
  // rfind with position 0 can match only at the start, so this is a prefix test and whatever
  // follows the fixed text is left open.
  EXPECT_EQ(messages[2].rfind("warning: every Login will fail: postgres: the connection string cannot be parsed", 0),
            0u)
      << messages[2];
  EXPECT_FALSE(p->WaitForExit(300ms)) << err;
}

}  // namespace
}  // namespace quorvel
