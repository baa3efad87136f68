// Load generator for the quorvel benchmarks (bench/run.sh). Keep-alive
// HTTP/1.1 connections on loopback, spread over a few threads that each run
// one epoll loop, like wrk and pgbench -j do, so that the generator costs the
// server no more CPU than the ceilings' tools cost theirs. Every connection
// runs a script: setup steps once (not timed), then one operation (a few
// requests) over and over until the time is up, then teardown steps.
// Prints one line of key=value figures on standard output.
//
//   execute   setup Login + Execute (opens the lazily made database
//             connection); op = Execute <sql>; teardown Logout
//   rows      setup as execute; op = QueryRows <sql>; the rate counts rows
//   churn     op = Login, Execute <sql>, Logout; the rate counts loops
//   getlast   op = getLastErrorText with the cookie session_id=x
//   idle      --sessions logins, RSS of --pid, --more logins, RSS again;
//             the sessions are left logged in
//   firstrow  Login, Execute SELECT 1, then one Query <sql>: time to its
//             answer and the growth of --pid's RSS
//   park      --sessions logins, each followed by Execute <sql>, over
//             --connections connections; the sessions are left logged in,
//             each holding whatever the statement left it
//   many      the many-clients check: --sessions logins first, then
//             --connections clients for --seconds, client k walking over
//             the sessions k, k + C, k + 2C ... with a mix of operations:
//             Execute SELECT 1; QueryRows <sql> (exactly --rows rows);
//             Query <sql>, Fetch, Fetch, EndQuery; transactions that insert
//             rows into --table and commit or roll back, one with a cursor
//             open at its commit. Then every session is logged out, every
//             fourth one in the middle of a transaction with an inserted row
//             and an open cursor. The ids of the committed rows go to
//             --committed FILE (those whose outcome a failed reply leaves
//             unknown to FILE.uncertain), so that the caller can hold the
//             table to them.
//
// Every run is bounded: ops stop being started after --seconds, and whatever
// is still outstanding --grace seconds later is abandoned and reported.
// Latency is per op: p50, p99, p99.9, the maximum and the ops over 50 ms.
// Exit status 0 only when every request got the answer it should.
// With LOADGEN_STALLS=1 in the environment, every op over 50 ms is also
// printed on standard error (start time, connection, duration).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.hpp"
#include "percentile.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 8080;
  int connections = 16;
  int threads = 2;
  double seconds = 10;
  double grace = 30;
  std::string sql = "SELECT 1";
  long pid = 0;         // server process whose RSS idle/firstrow read
  long sessions = 1000;  // idle: logins before the first RSS reading; park, many: logins
  long more = 9000;      // idle: logins between the two readings
  long rows = -1;        // many: the rows <sql> yields (-1: not checked)
  std::string table = "many_rows";  // many: where the transactions insert (id, client)
  std::string committedFile;        // many: the committed ids, one a line
};

// ---- requests ------------------------------------------------------------

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Envelope(std::string_view operation, std::string_view fields = {}) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><";
  body.append(operation).append(" xmlns=\"http://tempuri.org/\">").append(fields);
  body.append("</").append(operation).append("></soap:Body></soap:Envelope>");
  return body;
}

// What a reply must hold for its request to count as answered.
enum class Expect { kResultTrue, kLogin, kRows, kFirstRow, kGetLast };

// One request of a script: everything before the Cookie header is fixed.
struct Step {
  std::string head;  // request line and fixed headers, without the final CRLF
  std::string body;
  Expect expect;
  bool sendCookie;
  std::string cookie;     // the session it goes to; empty: the client's own
  long expectUnits = -1;  // the units (rows) the reply must be worth; -1: any
};

Step MakeStep(const Options& o, std::string_view operation, std::string_view fields, Expect expect) {
  Step s;
  s.body = Envelope(operation, fields);
  s.head = "POST / HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
           "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"http://tempuri.org/" +
           std::string(operation) + "\"\r\nContent-Length: " + std::to_string(s.body.size()) + "\r\n";
  s.expect = expect;
  s.sendCookie = expect != Expect::kLogin;
  return s;
}

struct Steps {
  Step login, logout, execute, warm, queryRows, query, getLast;
  explicit Steps(const Options& o)
      : login(MakeStep(o, "Login", "<udid>bench</udid><uid>bench</uid><pwd>bench</pwd>", Expect::kLogin)),
        logout(MakeStep(o, "Logout", "", Expect::kResultTrue)),
        execute(MakeStep(o, "Execute", "<sql>" + Escape(o.sql) + "</sql>", Expect::kResultTrue)),
        warm(MakeStep(o, "Execute", "<sql>SELECT 1</sql>", Expect::kResultTrue)),
        queryRows(MakeStep(o, "QueryRows", "<sql>" + Escape(o.sql) + "</sql><maxRows>0</maxRows>", Expect::kRows)),
        query(MakeStep(o, "Query", "<sql>" + Escape(o.sql) + "</sql>", Expect::kFirstRow)),
        getLast(MakeStep(o, "getLastErrorText", "", Expect::kGetLast)) {}
};

class Planner;

struct Script {
  std::vector<const Step*> setup, op, teardown;
  std::string fixedCookie;           // sent when no Login gave one
  bool countsRows = false;           // an op is worth its rows, not 1
  std::atomic<long>* budget = nullptr;  // ops left for all connections; null: until the time is up
  Planner* planner = nullptr;        // when set, makes every op and the teardown (not `op`, `teardown`)
};

// ---- replies -------------------------------------------------------------

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Reads one HTTP/1.1 reply out of the bytes received so far: Content-Length
// or chunked framing. Remembers its progress between calls, so a large reply
// arriving in many reads is walked once.
class ReplyReader {
 public:
  void Reset() { *this = ReplyReader(); }

  // True once the reply is complete; then Body(), Status(), Cookie() hold
  // it and `in` has had it removed. False: more bytes needed. Sets *bad on a
  // reply that can't be read.
  bool Parse(std::string& in, bool* bad) {
    if (headEnd_ == 0) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      headEnd_ = end + 4;
      if (!ParseHead(std::string_view(in).substr(0, end))) {
        *bad = true;
        return false;
      }
      pos_ = headEnd_;
    }
    if (!chunked_) {
      if (in.size() < headEnd_ + length_) return false;
      body_.assign(in, headEnd_, length_);
      in.erase(0, headEnd_ + length_);
      return true;
    }
    for (;;) {  // chunked: size line, data, CRLF; a zero size ends it (no trailers expected)
      size_t eol = in.find("\r\n", pos_);
      if (eol == std::string::npos) return false;
      size_t size = std::strtoul(in.c_str() + pos_, nullptr, 16);
      if (size == 0) {
        if (in.size() < eol + 4) return false;
        in.erase(0, eol + 4);
        return true;
      }
      if (in.size() < eol + 2 + size + 2) return false;
      body_.append(in, eol + 2, size);
      pos_ = eol + 2 + size + 2;
    }
  }

  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  const std::string& Cookie() const { return cookie_; }

 private:
  bool ParseHead(std::string_view head) {
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return false;
    status_ = std::atoi(std::string(head.substr(9, 3)).c_str());
    size_t p = head.find("\r\n");
    while (p != std::string_view::npos) {
      size_t next = head.find("\r\n", p + 2);
      std::string_view line = head.substr(p + 2, next == std::string_view::npos ? next : next - p - 2);
      if (StartsWithNoCase(line, "content-length:")) {
        length_ = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
      } else if (StartsWithNoCase(line, "transfer-encoding:") && line.find("chunked") != std::string_view::npos) {
        chunked_ = true;
      } else if (StartsWithNoCase(line, "set-cookie:")) {
        size_t v = line.find("session_id=");
        if (v != std::string_view::npos) {
          std::string_view value = line.substr(v + 11);
          cookie_ = std::string(value.substr(0, value.find(';')));
        }
      }
      p = next;
    }
    return true;
  }

  size_t headEnd_ = 0, pos_ = 0, length_ = 0;
  bool chunked_ = false;
  int status_ = 0;
  std::string body_, cookie_;
};

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// How many units the reply is worth (rows for QueryRows, else 1), or
// nullopt when it is not the answer the step expects.
std::optional<long> Check(const Step& step, const ReplyReader& r) {
  if (r.Status() != 200) return std::nullopt;
  const std::string& b = r.Body();
  bool resultTrue = b.find("<result>true</result>") != std::string::npos;
  switch (step.expect) {
    case Expect::kResultTrue: return resultTrue ? std::optional<long>(1) : std::nullopt;
    case Expect::kLogin: return resultTrue && !r.Cookie().empty() ? std::optional<long>(1) : std::nullopt;
    case Expect::kRows:
      if (!resultTrue) return std::nullopt;
      return static_cast<long>(Count(b, "<ArrayOfCol>"));
    case Expect::kFirstRow:
      return resultTrue && b.find("<row><Col>") != std::string::npos ? std::optional<long>(1) : std::nullopt;
    case Expect::kGetLast:
      return b.find("<getLastErrorTextResponse") != std::string::npos ? std::optional<long>(1) : std::nullopt;
  }
  return std::nullopt;
}

// Where a reply says what went wrong: its fault or error text, else its start.
const char* ErrorPart(const std::string& body) {
  for (const char* tag : {"<faultstring>", "<lastErrorText>"}) {
    size_t p = body.find(tag);
    if (p != std::string::npos) return body.c_str() + p;
  }
  return body.c_str();
}

// ---- connections ---------------------------------------------------------

int Connect(const Options& o) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

enum class Phase { kSetup, kWaitStart, kOp, kTeardown, kDone };

// One keep-alive connection working through its script.
struct Client {
  int fd = -1;
  Phase phase = Phase::kSetup;
  size_t step = 0;
  bool waiting = false;  // a request is out, its reply not yet in
  std::string cookie;
  std::string out;
  size_t outOff = 0;
  std::string in;
  ReplyReader reader;
  uint32_t events = EPOLLIN;  // what epoll watches for on fd
  Clock::time_point opStart;
  long opUnits = 0;
  bool opOk = true;  // every reply of the current op was the expected one
  int index = 0;     // among all connections of the run
  std::vector<Step> plan;  // a planner's op or teardown, and pointers to it
  std::vector<const Step*> planSteps;
};

// Makes each op (and the teardown) of a client when its script has no
// fixed one, and hears how each op ended. A client is only ever handed to
// the planner by the one thread that runs it.
class Planner {
 public:
  virtual ~Planner() = default;
  virtual void PlanOp(Client& c) = 0;
  virtual void PlanTeardown(Client& c) { SetPlan(c, {}); }
  // Called when an op ends, also after the measured window.
  virtual void OpDone(Client& c, bool ok) = 0;

 protected:
  static void SetPlan(Client& c, std::vector<Step> steps) {
    c.plan = std::move(steps);
    c.planSteps.clear();
    for (const Step& s : c.plan) c.planSteps.push_back(&s);
  }
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  int threadsReady = 0;
  bool started = false;
  Clock::time_point start, stop, abandon;
};

struct ThreadResult {
  long ops = 0, units = 0, errors = 0, abandoned = 0;
  std::vector<double> latencyMs;
};

class Worker {
 public:
  Worker(const Options& o, const Script& s, Shared& shared, int connections, int firstIndex)
      : o_(o), script_(s), shared_(shared), clients_(static_cast<size_t>(connections)) {
    for (Client& c : clients_) c.index = firstIndex++;
  }

  ThreadResult Run(bool timed) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (Client& c : clients_) {
      c.fd = Connect(o_);
      if (c.fd < 0) {
        result_.errors++;
        c.phase = Phase::kDone;
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
      Advance(c);
    }
    Loop(Phase::kWaitStart, Clock::now() + std::chrono::seconds(120));  // setup, bounded
    if (timed) WaitForStart();
    else {
      std::lock_guard<std::mutex> lock(shared_.mu);
      if (!shared_.started) {
        shared_.started = true;
        shared_.start = Clock::now();
        shared_.stop = Clock::time_point::max();
        shared_.abandon = shared_.start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(o_.grace + 600));
      }
    }
    for (Client& c : clients_) {
      if (c.phase == Phase::kWaitStart) {
        c.phase = Phase::kOp;
        c.step = 0;
        Advance(c);
      }
    }
    Loop(Phase::kDone, shared_.abandon);
    for (Client& c : clients_) {
      if (c.phase != Phase::kDone) result_.abandoned++;
      if (c.fd >= 0) close(c.fd);
    }
    close(ep_);
    return std::move(result_);
  }

 private:
  void WaitForStart() {
    std::unique_lock<std::mutex> lock(shared_.mu);
    shared_.threadsReady++;
    shared_.cv.notify_all();
    shared_.cv.wait(lock, [&] { return shared_.started; });
  }

  // Runs the event loop until every client has reached `until` (or is
  // done), or the deadline passes.
  void Loop(Phase until, Clock::time_point deadline) {
    epoll_event events[64];
    for (;;) {
      bool all = true;
      for (const Client& c : clients_) all = all && (c.phase == until || c.phase == Phase::kDone);
      if (all || Clock::now() >= deadline) return;
      int n = epoll_wait(ep_, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        Client& c = *static_cast<Client*>(events[i].data.ptr);
        if (events[i].events & EPOLLOUT) Send(c);
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Receive(c);
      }
    }
  }

  const std::vector<const Step*>& Current(const Client& c) const {
    if (script_.planner && c.phase != Phase::kSetup) return c.planSteps;
    return c.phase == Phase::kSetup ? script_.setup : c.phase == Phase::kOp ? script_.op : script_.teardown;
  }

  // Sends the client's next request, moving on through the phases when the
  // current one has no step left.
  void Advance(Client& c) {
    for (;;) {
      if (c.phase == Phase::kDone || c.phase == Phase::kWaitStart) return;
      const auto& steps = Current(c);
      if (c.phase == Phase::kOp && c.step == 0) {
        bool timeUp = Clock::now() >= shared_.stop;
        if (!timeUp && script_.budget && script_.budget->fetch_sub(1) <= 0) timeUp = true;
        if (timeUp) {
          c.phase = Phase::kTeardown;
          if (script_.planner) script_.planner->PlanTeardown(c);
          continue;
        }
        c.opStart = Clock::now();
        c.opUnits = 0;
        c.opOk = true;
        if (script_.planner) script_.planner->PlanOp(c);
      }
      if (c.step < steps.size()) {
        Issue(c, *steps[c.step]);
        return;
      }
      c.step = 0;
      if (c.phase == Phase::kSetup) c.phase = Phase::kWaitStart;
      else if (c.phase == Phase::kOp) FinishOp(c);
      else c.phase = Phase::kDone;
    }
  }

  void FinishOp(Client& c) {
    if (script_.planner) script_.planner->OpDone(c, c.opOk);
    auto now = Clock::now();
    if (now > shared_.stop) return;  // finished after the window: not counted
    result_.ops++;
    result_.units += script_.countsRows ? c.opUnits : 1;
    double ms = std::chrono::duration<double, std::milli>(now - c.opStart).count();
    result_.latencyMs.push_back(ms);
    if (ms > 50 && ReportStalls()) {
      double startMs = std::chrono::duration<double, std::milli>(c.opStart - shared_.start).count();
      std::fprintf(stderr, "stall start_ms=%.1f conn=%d ms=%.1f\n", startMs, c.index, ms);
    }
  }

  // LOADGEN_STALLS=1: one line on standard error for every op over 50 ms,
  // with when it started and on which connection, so that a run shows
  // whether slow replies come together (the whole server paused) or alone.
  static bool ReportStalls() {
    static const bool on = [] {
      const char* v = std::getenv("LOADGEN_STALLS");
      return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
  }

  void Issue(Client& c, const Step& step) {
    c.out = step.head;
    if (step.sendCookie) {
      c.out += "Cookie: session_id=";
      c.out += !step.cookie.empty() ? step.cookie : !c.cookie.empty() ? c.cookie : script_.fixedCookie;
      c.out += "\r\n";
    }
    c.out += "\r\n";
    c.out += step.body;
    c.outOff = 0;
    c.waiting = true;
    c.reader.Reset();
    Send(c);
  }

  void Send(Client& c) {
    while (c.outOff < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n > 0) {
        c.outOff += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        Watch(c, EPOLLIN | EPOLLOUT);
        return;
      }
      Broken(c);
      return;
    }
    Watch(c, EPOLLIN);
  }

  // Changes what epoll watches only when it differs: a request that goes
  // out whole costs no epoll_ctl, as a pgbench statement costs none.
  void Watch(Client& c, uint32_t events) {
    if (c.events == events) return;
    c.events = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Receive(Client& c) {
    static thread_local std::vector<char> buf(1 << 18);
    // epoll is level-triggered: one read per readiness, and another only
    // when this one filled the buffer; what is still to come wakes us again.
    for (;;) {
      ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        c.in.append(buf.data(), static_cast<size_t>(n));
        if (static_cast<size_t>(n) == buf.size()) continue;
        break;
      }
      if (n < 0 && errno == EAGAIN) break;
      Broken(c);  // closed by the server, or an error
      return;
    }
    if (!c.waiting) return;
    bool bad = false;
    if (!c.reader.Parse(c.in, &bad)) {
      if (bad) Broken(c);
      return;
    }
    c.waiting = false;
    const Step& step = *Current(c)[c.step];
    std::optional<long> units = Check(step, c.reader);
    if (units && step.expectUnits >= 0 && *units != step.expectUnits) units = std::nullopt;
    if (!units) {
      result_.errors++;
      if (errors_++ < 3) {
        std::fprintf(stderr, "loadgen: unexpected reply (status %d): %.300s\n", c.reader.Status(),
                     ErrorPart(c.reader.Body()));
      }
      // The rest of this op (or setup) makes no sense now: start over. A
      // teardown goes on, so that every session still gets its Logout.
      if (c.phase == Phase::kSetup) {
        c.phase = Phase::kDone;
        return;
      }
      c.opOk = false;
      c.step = c.phase == Phase::kTeardown ? c.step + 1 : Current(c).size();
    } else {
      if (step.expect == Expect::kLogin) c.cookie = c.reader.Cookie();
      c.opUnits += *units;
      c.step++;
    }
    Advance(c);
  }

  void Broken(Client& c) {
    result_.errors++;
    if (script_.planner && c.phase == Phase::kOp) script_.planner->OpDone(c, false);
    if (errors_++ < 3) std::fprintf(stderr, "loadgen: connection lost: %s\n", std::strerror(errno));
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.phase = Phase::kDone;
  }

  const Options& o_;
  const Script& script_;
  Shared& shared_;
  std::vector<Client> clients_;
  ThreadResult result_;
  int ep_ = -1;
  int errors_ = 0;
};

struct Totals {
  long ops = 0, units = 0, errors = 0, abandoned = 0;
  double seconds = 0;
  std::vector<double> latencyMs;
};

// Runs the script on o.connections connections over o.threads threads.
// Timed: all connections finish their setup, then the window of o.seconds
// starts for all at once. Untimed: runs until the script's budget is spent.
Totals RunScript(const Options& o, const Script& script, bool timed) {
  Shared shared;
  int threads = std::max(1, std::min(o.threads, o.connections));
  std::vector<ThreadResult> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0, first = 0; t < threads; ++t) {
    int n = o.connections / threads + (t < o.connections % threads ? 1 : 0);
    pool.emplace_back([&, t, n, first] {
      Worker w(o, script, shared, n, first);
      results[static_cast<size_t>(t)] = w.Run(timed);
    });
    first += n;
  }
  if (timed) {
    std::unique_lock<std::mutex> lock(shared.mu);
    shared.cv.wait(lock, [&] { return shared.threadsReady == threads; });
    shared.start = Clock::now();
    shared.stop = shared.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    shared.abandon = shared.stop + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.grace));
    shared.started = true;
    shared.cv.notify_all();
  }
  for (auto& t : pool) t.join();
  Totals totals;
  totals.seconds = timed ? o.seconds : std::chrono::duration<double>(Clock::now() - shared.start).count();
  for (auto& r : results) {
    totals.ops += r.ops;
    totals.units += r.units;
    totals.errors += r.errors;
    totals.abandoned += r.abandoned;
    totals.latencyMs.insert(totals.latencyMs.end(), r.latencyMs.begin(), r.latencyMs.end());
  }
  std::sort(totals.latencyMs.begin(), totals.latencyMs.end());
  return totals;
}

// ---- single-connection helpers (idle, firstrow) --------------------------

long RssKiB(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One request and its reply on a blocking connection, bounded by `timeoutMs`.
std::optional<ReplyReader> RoundTrip(int fd, const Step& step, const std::string& cookie, std::string& in,
                                     int timeoutMs) {
  std::string req = step.head;
  if (step.sendCookie) req += "Cookie: session_id=" + cookie + "\r\n";
  req += "\r\n" + step.body;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t off = 0;
  ReplyReader r;
  char buf[65536];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return std::nullopt;
    pollfd p{fd, static_cast<short>(off < req.size() ? POLLOUT : POLLIN), 0};
    if (poll(&p, 1, left) <= 0) continue;
    if (off < req.size()) {
      ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return std::nullopt;
      if (n > 0) off += static_cast<size_t>(n);
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return std::nullopt;
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    bool bad = false;
    if (r.Parse(in, &bad)) return r;
    if (bad) return std::nullopt;
  }
}

int Idle(const Options& o, const Steps& steps) {
  Script script;
  script.op = {&steps.login};
  std::atomic<long> budget{o.sessions};
  script.budget = &budget;
  Options lo = o;
  lo.connections = std::min(o.connections, 8);
  Totals first = RunScript(lo, script, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = RssKiB(o.pid);
  budget = o.more;
  Totals second = RunScript(lo, script, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss2 = RssKiB(o.pid);
  long errors = first.errors + second.errors + first.abandoned + second.abandoned;
  double perSession = o.more > 0 ? (static_cast<double>(rss2 - rss1) * 1024.0) / static_cast<double>(o.more) : 0;
  std::printf("mode=idle sessions_before=%ld sessions_after=%ld rss_before_kib=%ld rss_after_kib=%ld "
              "bytes_per_session=%.1f login_rate=%.1f errors=%ld\n",
              first.ops, first.ops + second.ops, rss1, rss2, perSession,
              static_cast<double>(second.ops) / second.seconds, errors);
  return errors == 0 && rss1 > 0 ? 0 : 1;
}

int FirstRow(const Options& o, const Steps& steps) {
  int fd = Connect(o);
  if (fd < 0) {
    std::fprintf(stderr, "loadgen: cannot connect\n");
    return 1;
  }
  std::string in;
  const int timeoutMs = static_cast<int>(o.grace * 1000);
  auto login = RoundTrip(fd, steps.login, "", in, timeoutMs);
  if (!login || !Check(steps.login, *login)) {
    std::fprintf(stderr, "loadgen: login failed\n");
    return 1;
  }
  std::string cookie = login->Cookie();
  auto warm = RoundTrip(fd, steps.warm, cookie, in, timeoutMs);  // opens the database connection
  if (!warm || !Check(steps.warm, *warm)) {
    std::fprintf(stderr, "loadgen: warm-up Execute failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss0 = RssKiB(o.pid);
  auto t0 = Clock::now();
  auto reply = RoundTrip(fd, steps.query, cookie, in, timeoutMs);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  long rss1 = RssKiB(o.pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // anything still growing shows now
  long rss2 = std::max(rss1, RssKiB(o.pid));
  bool ok = reply && Check(steps.query, *reply);
  if (!ok) std::fprintf(stderr, "loadgen: Query got no first row%s\n", reply ? "" : " in time");
  std::printf("mode=firstrow first_row_ms=%.3f rss_before_kib=%ld rss_after_kib=%ld rss_growth_mb=%.2f errors=%d\n",
              ms, rss0, rss2, static_cast<double>(rss2 - rss0) / 1024.0, ok ? 0 : 1);
  close(fd);  // the session and its cursor stay; the caller stops the server
  return ok ? 0 : 1;
}

// Leaves --sessions sessions logged in, each having run one statement.
int Park(const Options& o, const Steps& steps) {
  Script script;
  script.op = {&steps.login, &steps.execute};
  std::atomic<long> budget{o.sessions};
  script.budget = &budget;
  Totals t = RunScript(o, script, false);
  std::printf("mode=park sessions=%ld seconds=%.2f rate=%.1f errors=%ld abandoned=%ld\n", t.ops, t.seconds,
              static_cast<double>(t.ops) / t.seconds, t.errors, t.abandoned);
  return t.errors == 0 && t.abandoned == 0 ? 0 : 1;
}

// Logs in and keeps every session's cookie.
class LoginPlanner : public Planner {
 public:
  explicit LoginPlanner(const Steps& steps) : login_(steps.login) {}
  void PlanOp(Client& c) override {
    c.cookie.clear();
    SetPlan(c, {login_});
  }
  void OpDone(Client& c, bool ok) override {
    if (!ok || c.cookie.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    cookies_.push_back(c.cookie);
  }
  std::vector<std::string> Take() { return std::move(cookies_); }

 private:
  const Step& login_;
  std::mutex mu_;
  std::vector<std::string> cookies_;
};

// The many-clients walk: which session each op goes to, what it does, and
// which inserted ids ended committed, rolled back or unknown.
class ManyPlanner : public Planner {
 public:
  ManyPlanner(const Options& o, std::vector<std::string> cookies)
      : o_(o), cookies_(std::move(cookies)), clients_(static_cast<size_t>(o.connections)) {}

  void PlanOp(Client& c) override {
    PerClient& pc = clients_[static_cast<size_t>(c.index)];
    const std::string& cookie = cookies_[Session(c, pc.turn)];
    pc.kind = static_cast<int>((pc.turn + static_cast<size_t>(c.index)) % 6);
    pc.turn++;
    pc.pending.clear();
    std::vector<Step> plan;
    auto add = [&](std::string_view op, const std::string& fields, Expect e, long units = -1) {
      plan.push_back(MakeStep(o_, op, fields, e));
      plan.back().cookie = cookie;
      plan.back().expectUnits = units;
    };
    const std::string sql = "<sql>" + Escape(o_.sql) + "</sql>";
    auto insert = [&] {
      long id = NextId(c, pc);
      pc.pending.push_back(id);
      add("Execute", "<sql>INSERT INTO " + o_.table + " (id, client) VALUES (" + std::to_string(id) + ", " +
                         std::to_string(c.index) + ")</sql>",
          Expect::kResultTrue);
    };
    switch (pc.kind) {
      case 0: add("Execute", "<sql>SELECT 1</sql>", Expect::kResultTrue); break;
      case 1: add("QueryRows", sql + "<maxRows>0</maxRows>", Expect::kRows, o_.rows); break;
      case 2:
        add("Query", sql, Expect::kFirstRow);
        add("Fetch", "", Expect::kFirstRow);
        add("Fetch", "", Expect::kFirstRow);
        add("EndQuery", "", Expect::kResultTrue);
        break;
      case 3:  // two rows, committed
        add("BeginTrans", "", Expect::kResultTrue);
        insert();
        insert();
        add("CommitTrans", "", Expect::kResultTrue);
        break;
      case 4:  // a row, rolled back
        add("BeginTrans", "", Expect::kResultTrue);
        insert();
        add("RollbackTrans", "", Expect::kResultTrue);
        break;
      default:  // a row, committed while a cursor of the transaction is open
        add("BeginTrans", "", Expect::kResultTrue);
        insert();
        add("Query", sql, Expect::kFirstRow);
        add("Fetch", "", Expect::kFirstRow);
        add("CommitTrans", "", Expect::kResultTrue);
        add("EndQuery", "", Expect::kResultTrue);
        break;
    }
    SetPlan(c, std::move(plan));
  }

  void OpDone(Client& c, bool ok) override {
    PerClient& pc = clients_[static_cast<size_t>(c.index)];
    bool commits = pc.kind == 3 || pc.kind == 5;
    auto& into = !commits ? pc.rolledBack : ok ? pc.committed : pc.uncertain;
    into.insert(into.end(), pc.pending.begin(), pc.pending.end());
    pc.pending.clear();
  }

  // Every session of the client logged out; every fourth first left in a
  // transaction with an inserted row and an open cursor, which the Logout
  // must roll back and release.
  void PlanTeardown(Client& c) override {
    PerClient& pc = clients_[static_cast<size_t>(c.index)];
    std::vector<Step> plan;
    for (size_t i = 0; i < Owned(c); ++i) {
      const std::string& cookie = cookies_[Session(c, i)];
      auto add = [&](std::string_view op, const std::string& fields, Expect e) {
        plan.push_back(MakeStep(o_, op, fields, e));
        plan.back().cookie = cookie;
      };
      if (i % 4 == 0) {
        long id = NextId(c, pc);
        pc.leftOpen++;
        add("BeginTrans", "", Expect::kResultTrue);
        add("Execute", "<sql>INSERT INTO " + o_.table + " (id, client) VALUES (" + std::to_string(id) + ", " +
                           std::to_string(c.index) + ")</sql>",
            Expect::kResultTrue);
        add("Query", "<sql>" + Escape(o_.sql) + "</sql>", Expect::kFirstRow);
      }
      add("Logout", "", Expect::kResultTrue);
    }
    SetPlan(c, std::move(plan));
  }

  // Writes the committed ids to `path` and the unknown ones to
  // `path`.uncertain; returns the counts: committed, rolled back, left open
  // at Logout, unknown.
  std::array<long, 4> Report(const std::string& path) const {
    std::array<long, 4> n{};
    std::ofstream committed, uncertain;
    if (!path.empty()) {
      committed.open(path);
      uncertain.open(path + ".uncertain");
    }
    for (const PerClient& pc : clients_) {
      for (long id : pc.committed) committed << id << '\n';
      for (long id : pc.uncertain) uncertain << id << '\n';
      n[0] += static_cast<long>(pc.committed.size());
      n[1] += static_cast<long>(pc.rolledBack.size());
      n[2] += pc.leftOpen;
      n[3] += static_cast<long>(pc.uncertain.size());
    }
    return n;
  }

 private:
  struct PerClient {
    size_t turn = 0;
    int kind = 0;
    long seq = 0;
    long leftOpen = 0;
    std::vector<long> pending, committed, rolledBack, uncertain;
  };

  // Client k owns the sessions k, k + C, k + 2C ...
  size_t Owned(const Client& c) const {
    size_t k = static_cast<size_t>(c.index), n = clients_.size();
    return k < cookies_.size() ? (cookies_.size() - k + n - 1) / n : 0;
  }
  size_t Session(const Client& c, size_t turn) const {
    return static_cast<size_t>(c.index) + clients_.size() * (turn % Owned(c));
  }
  static long NextId(const Client& c, PerClient& pc) { return static_cast<long>(c.index) * 100000000L + ++pc.seq; }

  const Options& o_;
  std::vector<std::string> cookies_;
  std::vector<PerClient> clients_;
};

int Many(const Options& o, const Steps& steps) {
  LoginPlanner logins(steps);
  Script loginScript;
  loginScript.planner = &logins;
  std::atomic<long> budget{o.sessions};
  loginScript.budget = &budget;
  Options lo = o;
  lo.connections = std::min(o.connections, 64);
  Totals login = RunScript(lo, loginScript, false);
  std::vector<std::string> cookies = logins.Take();
  if (static_cast<long>(cookies.size()) != o.sessions) {
    std::fprintf(stderr, "loadgen: %zu of %ld logins succeeded\n", cookies.size(), o.sessions);
    std::printf("mode=many sessions=%zu login_errors=%ld errors=%ld abandoned=0\n", cookies.size(),
                login.errors + login.abandoned, login.errors + login.abandoned);
    return 1;
  }
  std::fprintf(stderr, "loadgen: %zu sessions logged in (%.1f/s); %d clients start\n", cookies.size(),
               static_cast<double>(login.ops) / login.seconds, o.connections);
  ManyPlanner planner(o, std::move(cookies));
  Script script;
  script.planner = &planner;
  Totals t = RunScript(o, script, true);
  auto n = planner.Report(o.committedFile);
  std::printf("mode=many sessions=%ld connections=%d seconds=%.2f login_rate=%.1f ops=%ld rate=%.1f %s "
              "committed=%ld rolled_back=%ld left_open=%ld uncertain=%ld errors=%ld abandoned=%ld\n",
              o.sessions, o.connections, t.seconds, static_cast<double>(login.ops) / login.seconds, t.ops,
              static_cast<double>(t.ops) / t.seconds, bench::LatencyFields(t.latencyMs).c_str(), n[0], n[1], n[2],
              n[3], t.errors, t.abandoned);
  return t.errors == 0 && t.abandoned == 0 ? 0 : 1;
}

// A thousand connections need more descriptors than the usual soft limit of
// 1024: take what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: loadgen --mode execute|rows|churn|getlast|idle|firstrow|park|many [--host H] [--port P]\n"
               "               [--connections N] [--threads T] [--seconds S] [--grace S] [--sql TEXT]\n"
               "               [--pid SERVER_PID] [--sessions N] [--more N]\n"
               "               [--rows N] [--table NAME] [--committed FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bench::OptionParser args;
  args.Text("--mode", o.mode).Text("--host", o.host).Int("--port", o.port);
  args.Int("--connections", o.connections).Int("--clients", o.connections).Int("--threads", o.threads);
  args.Double("--seconds", o.seconds).Double("--grace", o.grace).Text("--sql", o.sql).Long("--pid", o.pid);
  args.Long("--sessions", o.sessions).Long("--more", o.more).Long("--rows", o.rows);
  args.Text("--table", o.table).Text("--committed", o.committedFile);
  if (!args.Parse(argc, argv)) Usage();
  RaiseDescriptorLimit();
  if (o.connections < 1 || o.threads < 1 || o.seconds <= 0) Usage();
  const Steps steps(o);
  if (o.mode == "idle") return o.pid > 0 ? Idle(o, steps) : (Usage(), 2);
  if (o.mode == "firstrow") return o.pid > 0 ? FirstRow(o, steps) : (Usage(), 2);
  if (o.mode == "park") return o.sessions > 0 ? Park(o, steps) : (Usage(), 2);
  if (o.mode == "many") return o.sessions >= o.connections ? Many(o, steps) : (Usage(), 2);

  Script script;
  if (o.mode == "execute" || o.mode == "rows") {
    script.setup = {&steps.login, &steps.warm};
    script.op = {o.mode == "execute" ? &steps.execute : &steps.queryRows};
    script.teardown = {&steps.logout};
    script.countsRows = o.mode == "rows";
  } else if (o.mode == "churn") {
    script.op = {&steps.login, &steps.execute, &steps.logout};
  } else if (o.mode == "getlast") {
    script.op = {&steps.getLast};
    script.fixedCookie = "x";
  } else {
    Usage();
  }
  Totals t = RunScript(o, script, true);
  std::printf("mode=%s connections=%d seconds=%.2f ops=%ld units=%ld rate=%.1f %s errors=%ld abandoned=%ld\n",
              o.mode.c_str(), o.connections, t.seconds, t.ops, t.units, static_cast<double>(t.units) / t.seconds,
              bench::LatencyFields(t.latencyMs).c_str(), t.errors, t.abandoned);
  return t.errors == 0 && t.abandoned == 0 ? 0 : 1;
}
