// Child processes for tests: fork/exec with pipes, one reader thread per
// output stream and one thread that waits for the child's end.
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorvel::testing {
namespace {

// Leaves -1 behind, so closing the same variable twice does nothing; the cleanup after a failed
// pipe2 needs this for pipes that were never opened.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // An inherited entry that `extra` overrides is dropped, so the name appears once: PATH=/bin
    // with an extra PATH of /x leaves only PATH=/x.
    if (!extra.contains(std::string(name))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged until execve; the
// closing null is how execve finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<BackgroundProcess> BackgroundProcess::Start(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const ProcessOptions& options) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<std::string> envStrings = BuildEnv(options.extraEnv);
  std::vector<char*> envp = Pointers(envStrings);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of every program the test starts. A write end leaked into
  // another child would hold off the end of file that the readers wait for, and execPipe reports
  // success by closing itself on exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(execPipe, O_CLOEXEC) != 0 ||
      (options.stdinData && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    for (int* p : {outPipe, errPipe, inPipe, execPipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    return nullptr;
  }
  int devNull = options.stdinData ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char* dir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = options.stdinData ? inPipe[0] : devNull;
    // The copies made by dup2 don't carry close-on-exec, so descriptors 0, 1 and 2 survive execve
    // while the originals close.
    if (::dup2(in, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0 ||
        (dir != nullptr && ::chdir(dir) != 0)) {
      // errno is saved before write can change it, then sent to the parent. _exit skips the exit
      // handlers and buffered output that the child copied from the test.
      int e = errno;
      (void)!::write(execPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(execPipe[1], &e, sizeof e);
    ::_exit(127);
  }

  // Saved at once, because the closes below may overwrite errno before the fork failure is
  // reported.
  int forkErrno = errno;
  if (devNull >= 0) ::close(devNull);
  // The parent must give up its own write ends, or its reads on these pipes would never reach end
  // of file.
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  CloseFd(execPipe[1]);
  CloseFd(inPipe[0]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(forkErrno);
    for (int fd : {outPipe[0], errPipe[0], execPipe[0], inPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return nullptr;
  }

  // The exec pipe closes on a successful exec and carries errno otherwise.
  int execErrno = 0;
  ssize_t n;
  // Blocks until the child has either started the program (n is 0) or failed to (n is the size of
  // an int, with errno in execErrno).
  do {
    n = ::read(execPipe[0], &execErrno, sizeof execErrno);
  } while (n < 0 && errno == EINTR);
  CloseFd(execPipe[0]);

  std::unique_ptr<BackgroundProcess> p(new BackgroundProcess());
  p->pid_ = pid;
  // The threads are started even when exec failed, so that Kill can drain and reap that child in
  // the ordinary way. pid_ is set first because WaitLoop reads it.
  p->outReader_ = std::thread(&BackgroundProcess::ReadLoop, p.get(), outPipe[0], &p->out_);
  p->errReader_ = std::thread(&BackgroundProcess::ReadLoop, p.get(), errPipe[0], &p->err_);
  p->waiter_ = std::thread(&BackgroundProcess::WaitLoop, p.get());
  if (options.stdinData) {
    // Written from a thread of its own, since a write blocks when the pipe is full and the child
    // isn't reading. The data is copied into the thread, and closing fd at the end gives the child
    // its end of file.
    p->stdinWriter_ = std::thread([fd = inPipe[1], data = *options.stdinData]() mutable {
      // A child that exits early closes the pipe; with SIGPIPE blocked in
      // this thread the write fails with EPIPE instead of ending the test.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      size_t off = 0;
      while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      ::close(fd);
    });
  }
  if (n > 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(execErrno);
    p->Kill();
    return nullptr;
  }
  return p;
}

BackgroundProcess::~BackgroundProcess() {
  // After Result has joined these threads none is joinable, so the child isn't killed or waited
  // for again.
  if (waiter_.joinable() || outReader_.joinable() || errReader_.joinable()) Kill();
  if (stdinWriter_.joinable()) stdinWriter_.join();
}

// Reads without the lock and takes it only to append, so that the accessors never wait for a quiet
// child. At the end of the stream it lowers openStreams_, which WaitFor watches.
void BackgroundProcess::ReadLoop(int fd, std::string* sink) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  --openStreams_;
  changed_.notify_all();
}

void BackgroundProcess::WaitLoop() {
  // Wait without reaping, so that the PID can't be reused while Signal may
  // still send to it; reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  // The child has already ended by now, so this returns without a real wait and mu_ is held only
  // briefly.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  rawStatus_ = status;
  reaped_ = true;
  changed_.notify_all();
}

std::string BackgroundProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string BackgroundProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool BackgroundProcess::WaitFor(std::string* sink, std::string_view text,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout, [&] {
    // Gives up early only when the child is reaped and both streams have closed, because its last
    // output can still be in a pipe after it has ended.
    return sink->find(text) != std::string::npos || (reaped_ && openStreams_ == 0);
  });
  return sink->find(text) != std::string::npos;
}

bool BackgroundProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(&out_, text, timeout);
}

bool BackgroundProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(&err_, text, timeout);
}

bool BackgroundProcess::WaitForExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Looks at the end of the child only; its output may still be arriving, and Result waits for
  // that.
  return changed_.wait_for(lock, timeout, [&] { return reaped_; });
}

bool BackgroundProcess::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return !reaped_;
}

void BackgroundProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // WaitLoop reaps and sets reaped_ under this same lock, so the child can't be reaped between the
  // check and the kill.
  if (!reaped_) ::kill(pid_, sig);
}

ProcessResult BackgroundProcess::Kill() {
  // Does nothing to a child that has already ended, so Result then reports how it really ended.
  Signal(SIGKILL);
  return Result();
}

ProcessResult BackgroundProcess::Result() {
  // The threads are joined before mu_ is taken, because they need it for their last updates;
  // joining them under the lock would deadlock. The joinable checks let Result be called again
  // with the same outcome.
  if (waiter_.joinable()) waiter_.join();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  std::lock_guard<std::mutex> lock(mu_);
  ProcessResult r;
  r.out = out_;
  r.err = err_;
  // A child that calls exit(3) gives exited and exitStatus 3; one ended by SIGKILL gives
  // termSignal 9 and leaves exitStatus at -1.
  if (WIFEXITED(rawStatus_)) {
    r.exited = true;
    r.exitStatus = WEXITSTATUS(rawStatus_);
  } else if (WIFSIGNALED(rawStatus_)) {
    r.termSignal = WTERMSIG(rawStatus_);
  }
  return r;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, const ProcessOptions& options) {
  std::unique_ptr<BackgroundProcess> p = BackgroundProcess::Start(program, args, options);
  // A program that couldn't be started gives the default result: not exited, exitStatus -1,
  // timedOut false.
  if (!p) return ProcessResult{};
  if (p->WaitForExit(timeout)) return p->Result();
  ProcessResult r = p->Kill();
  r.timedOut = true;
  return r;
}

}  // namespace quorvel::testing
