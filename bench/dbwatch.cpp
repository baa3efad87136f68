// A sampler for the bench checks (bench/many_clients.sh): what the database
// itself sees of the server's connections, several times a second, on one
// connection of its own, and how many threads the server runs.
//
//   dbwatch --driver postgres --conninfo STR            --sql TEXT [options]
//   dbwatch --driver mysql --host H --port P --user U --password PW --database DB --sql TEXT [options]
//     --names a,b,c     names of the query's columns (integers) in the output
//     --interval-ms N   time between samples (200)
//     --seconds S       the longest it runs (600); SIGTERM or SIGINT end it sooner
//     --pid P           also read the Threads line of /proc/P/status
//     --until-zero      stop as soon as the first column reads 0
//     --trace FILE      one line per sample: milliseconds since the start, the values
//
// Prints one line: samples=N errors=E seconds=S, then for each column
// max_<name>= and last_<name>= (columns without a name are numbered),
// max_threads= with --pid, and with --until-zero zero_after_s= (-1 when it
// never read 0).
#include <libpq-fe.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

struct Options {
  std::string driver, conninfo, sql, host = "127.0.0.1", user, password, database, trace;
  unsigned port = 0;
  std::vector<std::string> names;
  int intervalMs = 200;
  double seconds = 600;
  long pid = 0;
  bool untilZero = false;
};

// One database connection that answers the sampling query as integers.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Sample(std::vector<long>& values) = 0;
};

class PgSource : public Source {
 public:
  PgSource(const Options& o) : sql_(o.sql), c_(PQconnectdb(o.conninfo.c_str())) {}
  ~PgSource() override { PQfinish(c_); }
  bool Sample(std::vector<long>& values) override {
    if (PQstatus(c_) != CONNECTION_OK) PQreset(c_);
    PGresult* r = PQexec(c_, sql_.c_str());
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
    if (ok) {
      values.clear();
      for (int col = 0; col < PQnfields(r); ++col) values.push_back(std::atol(PQgetvalue(r, 0, col)));
    } else {
      std::fprintf(stderr, "dbwatch: %s", PQerrorMessage(c_));
    }
    PQclear(r);
    return ok;
  }

 private:
  std::string sql_;
  PGconn* c_;
};

class MySource : public Source {
 public:
  MySource(const Options& o) : sql_(o.sql), m_(mysql_init(nullptr)) {
    bool reconnect = true;
    mysql_options(m_, MYSQL_OPT_RECONNECT, &reconnect);
    if (!mysql_real_connect(m_, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port,
                            nullptr, 0)) {
      std::fprintf(stderr, "dbwatch: connect: %s\n", mysql_error(m_));
    }
  }
  ~MySource() override { mysql_close(m_); }
  bool Sample(std::vector<long>& values) override {
    MYSQL_RES* r = nullptr;
    if (mysql_real_query(m_, sql_.data(), sql_.size()) != 0 || !(r = mysql_store_result(m_))) {
      std::fprintf(stderr, "dbwatch: %s\n", mysql_error(m_));
      return false;
    }
    MYSQL_ROW row = mysql_fetch_row(r);
    if (row) {
      values.clear();
      for (unsigned col = 0; col < mysql_num_fields(r); ++col) values.push_back(row[col] ? std::atol(row[col]) : 0);
    }
    mysql_free_result(r);
    return row != nullptr;
  }

 private:
  std::string sql_;
  MYSQL* m_;
};

long Threads(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: dbwatch --driver postgres --conninfo STR | --driver mysql --host H --port P --user U\n"
               "               --password PW --database DB; --sql TEXT [--names a,b] [--interval-ms N]\n"
               "               [--seconds S] [--pid P] [--until-zero] [--trace FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string names;
  bench::OptionParser args;
  args.Text("--driver", o.driver).Text("--conninfo", o.conninfo).Text("--host", o.host).Unsigned("--port", o.port);
  args.Text("--user", o.user).Text("--password", o.password).Text("--database", o.database).Text("--sql", o.sql);
  args.Int("--interval-ms", o.intervalMs).Double("--seconds", o.seconds).Long("--pid", o.pid);
  args.Text("--trace", o.trace).Text("--names", names).Flag("--until-zero", o.untilZero);
  if (!args.Parse(argc, argv)) Usage();
  std::stringstream ss(names);
  for (std::string n; std::getline(ss, n, ',');) o.names.push_back(n);
  if (o.sql.empty() || o.intervalMs < 1 || o.seconds <= 0 || (o.driver != "postgres" && o.driver != "mysql")) Usage();
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  std::unique_ptr<Source> source;
  if (o.driver == "postgres") source = std::make_unique<PgSource>(o);
  else source = std::make_unique<MySource>(o);
  std::ofstream trace;
  if (!o.trace.empty()) trace.open(o.trace);

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<long> values, maxima, last;
  long samples = 0, errors = 0, maxThreads = -1;
  double zeroAfter = -1;
  auto next = start;
  while (!stopRequested && Clock::now() < end) {
    if (source->Sample(values)) {
      samples++;
      if (maxima.size() < values.size()) maxima.resize(values.size(), 0);
      for (size_t i = 0; i < values.size(); ++i) maxima[i] = std::max(maxima[i], values[i]);
      last = values;
    } else {
      errors++;
    }
    long threads = o.pid > 0 ? Threads(o.pid) : -1;
    maxThreads = std::max(maxThreads, threads);
    double at = std::chrono::duration<double>(Clock::now() - start).count();
    if (trace.is_open()) {
      trace << static_cast<long>(at * 1000);
      for (long v : values) trace << ' ' << v;
      if (o.pid > 0) trace << " threads=" << threads;
      trace << '\n';
    }
    if (o.untilZero && !last.empty() && last[0] == 0) {
      zeroAfter = at;
      break;
    }
    next += std::chrono::milliseconds(o.intervalMs);
    std::this_thread::sleep_until(std::min(next, end));
  }

  std::printf("samples=%ld errors=%ld seconds=%.2f", samples, errors,
              std::chrono::duration<double>(Clock::now() - start).count());
  for (size_t i = 0; i < maxima.size(); ++i) {
    std::string name = i < o.names.size() ? o.names[i] : std::to_string(i + 1);
    std::printf(" max_%s=%ld last_%s=%ld", name.c_str(), maxima[i], name.c_str(), last[i]);
  }
  if (o.pid > 0) std::printf(" max_threads=%ld", maxThreads);
  if (o.untilZero) std::printf(" zero_after_s=%.2f", zeroAfter);
  std::printf("\n");
  return samples > 0 ? 0 : 1;
}
