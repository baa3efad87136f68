// Running programs from tests: run one to its end with a timeout and collect
// its standard output, standard error and exit status; or start one in the
// background, watch its output, and end it by its PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct ProcessOptions {
  std::string workingDir;                         // empty: the test's own
  std::map<std::string, std::string> extraEnv;    // added to (or replacing in) the test's environment
  std::optional<std::string> stdinData;           // empty: standard input is /dev/null
};

struct ProcessResult {
  bool exited = false;    // ended by exit(); exitStatus is valid
  int exitStatus = -1;
  int termSignal = 0;     // the signal that ended it, when not exited
  bool timedOut = false;  // RunProcess had to kill it
  std::string out;
  std::string err;
};

// A child process whose standard output and error are collected as they
// arrive. Destroying a BackgroundProcess that still runs kills it (SIGKILL,
// by PID) and reaps it.
//
// The PID stays reserved until the child is reaped here, so Signal never
// reaches a recycled PID.
class BackgroundProcess {
 public:
  // Starts `program` with `args` (argv[0] is `program`). Fails the current
  // test (and returns null) when it can't be started.
  static std::unique_ptr<BackgroundProcess> Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }

  // What the child has written so far.
  std::string Stdout();
  std::string Stderr();

  // Waits until the child's standard output / error contains `text`, the
  // child has ended, or `timeout` has passed; true if the text was seen.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);

  // Waits for the child to end by itself; true if it did within `timeout`.
  bool WaitForExit(std::chrono::milliseconds timeout);
  bool Running();

  // Sends `sig` unless the child has been reaped already.
  void Signal(int sig);

  // Kills the child (SIGKILL) if it still runs, waits for it and for its
  // output to close, and returns the outcome.
  ProcessResult Kill();

  // Waits for the end and the output (after a successful WaitForExit).
  ProcessResult Result();

 private:
  BackgroundProcess() = default;
  void ReadLoop(int fd, std::string* sink);
  void WaitLoop();
  bool WaitFor(std::string* sink, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;        // GUARDED_BY(mu_)
  std::string err_;        // GUARDED_BY(mu_)
  bool reaped_ = false;    // GUARDED_BY(mu_)
  int rawStatus_ = 0;      // GUARDED_BY(mu_)
  int openStreams_ = 2;    // GUARDED_BY(mu_)
  std::thread outReader_;
  std::thread errReader_;
  std::thread waiter_;
  std::thread stdinWriter_;
};

// Runs `program` to its end; kills it (by PID) when it is still running
// after `timeout` and reports timedOut.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const ProcessOptions& options = {});

}  // namespace quorvel::testing
