// The row-rate ceiling for the quorvel benchmarks (bench/run.sh): what a
// plain libpq client gets out of the same PostgreSQL on this machine.
//
//   pgread --conninfo STR --sql TEXT [--clients N] [--seconds S]
//       N threads, one connection each, run the query over and over in text
//       mode for S seconds and look at every value. Prints the rows per
//       second and the per-query latency.
//   pgread --conninfo STR --sql TEXT --scan
//       Runs the query once in single-row mode, so that a result of any size
//       streams through constant memory. Prints the time to the first row
//       and to the end of the scan.
#include <libpq-fe.h>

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
  std::string conninfo;
  std::string sql;
  int clients = 4;
  double seconds = 10;
  bool scan = false;
};

PGconn* Open(const Options& o) {
  PGconn* c = PQconnectdb(o.conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "pgread: %s", PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  return c;
}

// Touches every value the way a client that uses them must: null flag,
// pointer and length. The sum keeps the compiler from dropping the loop.
size_t ReadValues(const PGresult* r, int row, size_t sum) {
  const int columns = PQnfields(r);
  for (int col = 0; col < columns; ++col) {
    if (PQgetisnull(r, row, col)) continue;
    const char* v = PQgetvalue(r, row, col);
    sum += static_cast<size_t>(PQgetlength(r, row, col)) + static_cast<unsigned char>(v[0]);
  }
  return sum;
}

struct ClientResult {
  long rows = 0, queries = 0, errors = 0;
  size_t checksum = 0;
  std::vector<double> latencyMs;
};

ClientResult Loop(const Options& o, Clock::time_point stop) {
  ClientResult res;
  PGconn* c = Open(o);
  if (!c) {
    res.errors++;
    return res;
  }
  while (Clock::now() < stop) {
    auto t0 = Clock::now();
    PGresult* r = PQexec(c, o.sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "pgread: %s", PQresultErrorMessage(r));
      PQclear(r);
      res.errors++;
      break;
    }
    const int rows = PQntuples(r);
    for (int row = 0; row < rows; ++row) res.checksum = ReadValues(r, row, res.checksum);
    PQclear(r);
    auto t1 = Clock::now();
    if (t1 > stop) break;  // finished after the window: not counted
    res.rows += rows;
    res.queries++;
    res.latencyMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  PQfinish(c);
  return res;
}

int Rate(const Options& o) {
  std::vector<ClientResult> results(static_cast<size_t>(o.clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = Loop(o, stop); });
  }
  for (auto& t : threads) t.join();
  ClientResult total;
  for (auto& r : results) {
    total.rows += r.rows;
    total.queries += r.queries;
    total.errors += r.errors;
    total.checksum += r.checksum;
    total.latencyMs.insert(total.latencyMs.end(), r.latencyMs.begin(), r.latencyMs.end());
  }
  std::sort(total.latencyMs.begin(), total.latencyMs.end());
  std::printf("mode=rows clients=%d seconds=%.2f queries=%ld rows=%ld rate=%.1f %s errors=%ld checksum=%zu\n",
              o.clients, o.seconds, total.queries, total.rows, static_cast<double>(total.rows) / o.seconds,
              bench::LatencyFields(total.latencyMs).c_str(), total.errors, total.checksum);
  return total.errors == 0 ? 0 : 1;
}

int Scan(const Options& o) {
  PGconn* c = Open(o);
  if (!c) return 1;
  const auto t0 = Clock::now();
  if (!PQsendQuery(c, o.sql.c_str()) || !PQsetSingleRowMode(c)) {
    std::fprintf(stderr, "pgread: %s", PQerrorMessage(c));
    PQfinish(c);
    return 1;
  }
  double firstMs = -1;
  long rows = 0;
  size_t checksum = 0;
  bool failed = false;
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_SINGLE_TUPLE) {
      if (firstMs < 0) firstMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      checksum = ReadValues(r, 0, checksum);
      rows++;
    } else if (s != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "pgread: %s", PQresultErrorMessage(r));
      failed = true;
    }
    PQclear(r);
  }
  const double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  PQfinish(c);
  std::printf("mode=scan rows=%ld first_row_ms=%.3f total_ms=%.1f errors=%d checksum=%zu\n", rows, firstMs, totalMs,
              failed ? 1 : 0, checksum);
  return failed ? 1 : 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: pgread --conninfo STR --sql TEXT [--clients N] [--seconds S] [--scan]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bench::OptionParser args;
  args.Text("--conninfo", o.conninfo).Text("--sql", o.sql).Int("--clients", o.clients);
  args.Double("--seconds", o.seconds).Flag("--scan", o.scan);
  if (!args.Parse(argc, argv)) Usage();
  if (o.conninfo.empty() || o.sql.empty() || o.clients < 1 || o.seconds <= 0) Usage();
  return o.scan ? Scan(o) : Rate(o);
}
