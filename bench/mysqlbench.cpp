// The MariaDB ceilings for the quorvel benchmarks (bench/run.sh): what a
// plain Connector/C client gets out of the same MariaDB on this machine.
//
//   mysqlbench --mode stmt [--connections N] [--threads T] --sql TEXT
//       N connections spread over T threads, each thread one epoll loop
//       driving its connections through the non-blocking API
//       (mysql_real_query_start/_cont, mysql_store_result_start/_cont), as
//       lean as pgbench -j T: the statement over and over for --seconds.
//       Prints the statements per second and their latency.
//   mysqlbench --mode rows [--clients N] --sql TEXT
//       N threads, one connection each, run the query over and over (text
//       protocol, the whole result stored, as the server reads it) and look
//       at every value. Prints the rows per second and the per-query latency.
//
// Connection: --host (127.0.0.1) --port --user --password --database.
// Bounded: nothing starts after --seconds; what is still outstanding
// --grace seconds later is abandoned and reported. Exit status 0 only
// when every statement succeeded.
#include <mysql.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "percentile.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user, password, database;
  std::string sql = "SELECT 1";
  int connections = 16;  // stmt; rows reads --clients into it
  int threads = 2;
  double seconds = 10;
  double grace = 30;
};

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

MYSQL* Open(const Options& o, bool nonBlocking) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return nullptr;
  if (nonBlocking) mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  // Blocking connect: connecting is outside the measured window.
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port,
                          nullptr, 0)) {
    std::fprintf(stderr, "mysqlbench: connect: %s\n", mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

struct Result {
  long ops = 0, rows = 0, errors = 0, abandoned = 0;
  size_t checksum = 0;
  std::vector<double> latencyMs;

  void Add(Result&& r) {
    ops += r.ops;
    rows += r.rows;
    errors += r.errors;
    abandoned += r.abandoned;
    checksum += r.checksum;
    latencyMs.insert(latencyMs.end(), r.latencyMs.begin(), r.latencyMs.end());
  }
};

// ---- stmt: non-blocking connections on epoll ------------------------------

struct Conn {
  MYSQL* m = nullptr;
  int fd = -1;
  enum { kQuery, kStore, kDone } state = kDone;
  uint32_t events = EPOLLIN;
  Clock::time_point start;
};

class StmtWorker {
 public:
  StmtWorker(const Options& o, std::vector<MYSQL*> conns, Clock::time_point stop, Clock::time_point abandon)
      : o_(o), stop_(stop), abandon_(abandon), conns_(conns.size()) {
    for (size_t i = 0; i < conns.size(); ++i) conns_[i].m = conns[i];
  }

  Result Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (Conn& c : conns_) {
      c.fd = mysql_get_socket(c.m);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
      StartQuery(c);
    }
    epoll_event events[64];
    for (;;) {
      bool busy = std::any_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.state != Conn::kDone; });
      if (!busy || Clock::now() >= abandon_) break;
      int n = epoll_wait(ep_, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[i].data.ptr);
        int ready = 0;
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ready |= MYSQL_WAIT_READ;
        if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ready |= MYSQL_WAIT_WRITE;
        Continue(c, ready);
      }
    }
    for (Conn& c : conns_) {
      if (c.state != Conn::kDone) result_.abandoned++;
      mysql_close(c.m);
    }
    close(ep_);
    return std::move(result_);
  }

 private:
  void StartQuery(Conn& c) {
    if (Clock::now() >= stop_) {
      c.state = Conn::kDone;
      return;
    }
    c.start = Clock::now();
    c.state = Conn::kQuery;
    int err = 0;
    int status = mysql_real_query_start(&err, c.m, o_.sql.data(), o_.sql.size());
    Step(c, status, err);
  }

  // Carries the connection on after the library's answer to a _start or
  // _cont call: wait for what it asks for, or go on to the next phase.
  void Step(Conn& c, int status, int err) {
    for (;;) {
      if (status != 0) {
        Watch(c, (status & MYSQL_WAIT_WRITE) ? EPOLLIN | EPOLLOUT : EPOLLIN);
        return;
      }
      if (c.state == Conn::kQuery) {
        if (err != 0) return Fail(c);
        c.state = Conn::kStore;
        MYSQL_RES* res = nullptr;
        status = mysql_store_result_start(&res, c.m);
        if (status == 0) Stored(c, res);
        else continue;
      }
      return;
    }
  }

  void Continue(Conn& c, int ready) {
    if (c.state == Conn::kQuery) {
      int err = 0;
      int status = mysql_real_query_cont(&err, c.m, ready);
      Step(c, status, err);
    } else if (c.state == Conn::kStore) {
      MYSQL_RES* res = nullptr;
      int status = mysql_store_result_cont(&res, c.m, ready);
      if (status != 0) Watch(c, (status & MYSQL_WAIT_WRITE) ? EPOLLIN | EPOLLOUT : EPOLLIN);
      else Stored(c, res);
    }
  }

  void Stored(Conn& c, MYSQL_RES* res) {
    if (!res && mysql_errno(c.m) != 0) return Fail(c);
    if (res) {
      result_.rows += static_cast<long>(mysql_num_rows(res));
      mysql_free_result(res);  // a stored result: no I/O left
    }
    auto now = Clock::now();
    if (now <= stop_) {
      result_.ops++;
      result_.latencyMs.push_back(std::chrono::duration<double, std::milli>(now - c.start).count());
    }
    StartQuery(c);
  }

  void Fail(Conn& c) {
    result_.errors++;
    if (result_.errors <= 3) std::fprintf(stderr, "mysqlbench: %s\n", mysql_error(c.m));
    c.state = Conn::kDone;
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  void Watch(Conn& c, uint32_t events) {
    if (c.events == events) return;
    c.events = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  const Options& o_;
  Clock::time_point stop_, abandon_;
  std::vector<Conn> conns_;
  Result result_;
  int ep_ = -1;
};

Result Stmt(const Options& o) {
  int threads = std::max(1, std::min(o.threads, o.connections));
  std::vector<std::vector<MYSQL*>> perThread(static_cast<size_t>(threads));
  Result total;
  for (int i = 0; i < o.connections; ++i) {
    MYSQL* m = Open(o, true);
    if (!m) {
      total.errors++;
      continue;
    }
    perThread[static_cast<size_t>(i % threads)].push_back(m);
  }
  const auto stop = Clock::now() + Seconds(o.seconds);
  const auto abandon = stop + Seconds(o.grace);
  std::vector<Result> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      StmtWorker w(o, perThread[static_cast<size_t>(t)], stop, abandon);
      results[static_cast<size_t>(t)] = w.Run();
    });
  }
  for (auto& t : pool) t.join();
  for (auto& r : results) total.Add(std::move(r));
  return total;
}

// ---- rows: a thread per client --------------------------------------------

Result RowsClient(const Options& o, Clock::time_point stop) {
  Result res;
  MYSQL* m = Open(o, false);
  if (!m) {
    res.errors++;
    return res;
  }
  while (Clock::now() < stop) {
    auto t0 = Clock::now();
    MYSQL_RES* r = nullptr;
    if (mysql_real_query(m, o.sql.data(), o.sql.size()) != 0 || !(r = mysql_store_result(m))) {
      std::fprintf(stderr, "mysqlbench: %s\n", mysql_error(m));
      res.errors++;
      break;
    }
    const unsigned columns = mysql_num_fields(r);
    long rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      // Every value as a client that uses it must touch it: null, pointer, length.
      unsigned long* lengths = mysql_fetch_lengths(r);
      for (unsigned col = 0; col < columns; ++col) {
        if (!row[col]) continue;
        res.checksum += lengths[col] + (lengths[col] ? static_cast<unsigned char>(row[col][0]) : 0);
      }
      rows++;
    }
    mysql_free_result(r);
    auto t1 = Clock::now();
    if (t1 > stop) break;  // finished after the window: not counted
    res.rows += rows;
    res.ops++;
    res.latencyMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  mysql_close(m);
  return res;
}

Result Rows(const Options& o) {
  std::vector<Result> results(static_cast<size_t>(o.connections));
  std::vector<std::thread> threads;
  const auto stop = Clock::now() + Seconds(o.seconds);
  for (int i = 0; i < o.connections; ++i) {
    threads.emplace_back([&, i] {
      mysql_thread_init();
      results[static_cast<size_t>(i)] = RowsClient(o, stop);
      mysql_thread_end();
    });
  }
  for (auto& t : threads) t.join();
  Result total;
  for (auto& r : results) total.Add(std::move(r));
  return total;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: mysqlbench --mode stmt|rows --port P --user U --password PW --database DB [--host H]\n"
               "                  [--connections N | --clients N] [--threads T] [--seconds S] [--grace S]\n"
               "                  [--sql TEXT]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bench::OptionParser args;
  args.Text("--mode", o.mode).Text("--host", o.host).Unsigned("--port", o.port).Text("--user", o.user);
  args.Text("--password", o.password).Text("--database", o.database).Text("--sql", o.sql);
  args.Int("--connections", o.connections).Int("--clients", o.connections).Int("--threads", o.threads);
  args.Double("--seconds", o.seconds).Double("--grace", o.grace);
  if (!args.Parse(argc, argv)) Usage();
  if ((o.mode != "stmt" && o.mode != "rows") || o.connections < 1 || o.threads < 1 || o.seconds <= 0) Usage();
  if (mysql_library_init(0, nullptr, nullptr) != 0) return 1;
  Result t = o.mode == "stmt" ? Stmt(o) : Rows(o);
  std::sort(t.latencyMs.begin(), t.latencyMs.end());
  const double units = static_cast<double>(o.mode == "stmt" ? t.ops : t.rows);
  std::printf("mode=%s connections=%d seconds=%.2f ops=%ld rows=%ld rate=%.1f %s errors=%ld abandoned=%ld "
              "checksum=%zu\n",
              o.mode.c_str(), o.connections, o.seconds, t.ops, t.rows, units / o.seconds,
              bench::LatencyFields(t.latencyMs).c_str(), t.errors, t.abandoned, t.checksum);
  mysql_library_end();
  return t.errors == 0 && t.abandoned == 0 ? 0 : 1;
}
