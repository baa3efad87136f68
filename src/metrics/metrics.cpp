// The metrics registry (prometheus-cpp) for what requests push, and the
// levels pulled from their owners when the text is asked for.
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "db/stats.hpp"
#include "session/session.hpp"

namespace quorvel::metrics {
namespace {

constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "Login",      "Logout",      "Execute",       "Query",           "EndQuery", "Fetch",
    "QueryRows",  "BeginTrans",  "CommitTrans",   "RollbackTrans",   "getLastErrorText", "none"};
constexpr std::array<std::string_view, kOutcomeCount> kOutcomeNames = {"true", "false", "fault", "empty"};

// Request times run from well under a millisecond (getLastErrorText) to
// seconds (a statement that waits on a lock or scans a big table).
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// The pushed metrics. Every series exists from the start (at 0), so that a
// rate over it is defined before the first event; the request path finds
// its series by index and never looks a label up.
struct Pushed {
  prometheus::Registry registry;
  prometheus::Counter* requests[kOperationCount][kOutcomeCount] = {};
  prometheus::Histogram* durations[kOperationCount] = {};
  prometheus::Counter* refused401 = nullptr;
  prometheus::Counter* refused404 = nullptr;
  prometheus::Counter* wsdl = nullptr;

  Pushed() {
    auto& requestFamily = prometheus::BuildCounter()
                              .Name("quorvel_requests_total")
                              .Help("SOAP requests answered, by operation and outcome (result true or false, "
                                    "SOAP fault, empty envelope)")
                              .Register(registry);
    auto& durationFamily = prometheus::BuildHistogram()
                               .Name("quorvel_request_duration_seconds")
                               .Help("Time from a request's arrival at the endpoint to its reply, by operation")
                               .Register(registry);
    for (size_t op = 0; op < kOperationCount; ++op) {
      std::string name(kOperationNames[op]);
      for (size_t outcome = 0; outcome < kOutcomeCount; ++outcome) {
        // A request without an operation can only end in the empty envelope.
        if (op == size_t(Operation::kNone) && outcome != size_t(Outcome::kEmpty)) continue;
        requests[op][outcome] =
            &requestFamily.Add({{"operation", name}, {"outcome", std::string(kOutcomeNames[outcome])}});
      }
      durations[op] = &durationFamily.Add({{"operation", name}}, kDurationBuckets);
    }
    auto& refusedFamily = prometheus::BuildCounter()
                              .Name("quorvel_http_refused_total")
                              .Help("Requests refused before any envelope, by HTTP status (401: credentials, "
                                    "404: GET)")
                              .Register(registry);
    refused401 = &refusedFamily.Add({{"status", "401"}});
    refused404 = &refusedFamily.Add({{"status", "404"}});
    wsdl = &prometheus::BuildCounter()
                .Name("quorvel_wsdl_requests_total")
                .Help("GET ?wsdl requests answered with the WSDL")
                .Register(registry)
                .Add({});
  }
};

Pushed& Push() {
  static Pushed* pushed = new Pushed;  // never destroyed: threads may record at exit
  return *pushed;
}

std::atomic<bool> enabled{false};

std::mutex sourceMu;
std::function<http::ServerStats()> httpSource;  // GUARDED_BY(sourceMu)

// ---- pulled at scrape time ----

using Labels = std::vector<std::pair<std::string, std::string>>;

void Add(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
         prometheus::MetricType type, const std::vector<std::pair<Labels, double>>& samples) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  for (const auto& [labels, value] : samples) {
    prometheus::ClientMetric metric;
    for (const auto& [k, v] : labels) metric.label.push_back({k, v});
    if (type == prometheus::MetricType::Counter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
  }
  out.push_back(std::move(family));
}

void Gauge(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help, double value) {
  Add(out, std::move(name), std::move(help), prometheus::MetricType::Gauge, {{{}, value}});
}

void Counter(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help, double value) {
  Add(out, std::move(name), std::move(help), prometheus::MetricType::Counter, {{{}, value}});
}

void AddServiceLevels(std::vector<prometheus::MetricFamily>& out) {
  session::SessionStats sessions = session::CurrentSessionStats();
  Gauge(out, "quorvel_sessions", "Sessions in the session table", double(sessions.sessions));
  Add(out, "quorvel_sessions_removed_total",
      "Sessions removed without a Logout: by the stale-session sweep, by the idle timeout",
      prometheus::MetricType::Counter,
      {{{{"reason", "sweep"}}, double(sessions.removedBySweep)},
       {{{"reason", "idle_timeout"}}, double(sessions.removedByIdleTimeout)}});

  db::DbStats db = db::CurrentDbStats();
  Gauge(out, "quorvel_db_cursors_open", "Database cursors open (Query cursors not yet at their end, and others)",
        double(db.openCursors));
  Gauge(out, "quorvel_db_transactions_open", "Transactions begun and not yet committed or rolled back",
        double(db.openTransactions));
  Gauge(out, "quorvel_db_connections_open", "Database connections the process holds", double(db.connectionsOpen));
  Gauge(out, "quorvel_db_connections_in_use",
        "Database connections taken by a statement, a cursor or a transaction", double(db.connectionsInUse));
  Gauge(out, "quorvel_db_connection_waiting", "Statements waiting for a database connection now",
        double(db.waiting));
  Counter(out, "quorvel_db_connection_waits_total", "Statements that had to wait for a database connection",
          double(db.waitsTotal));
  Counter(out, "quorvel_db_connection_wait_timeouts_total",
          "Statements that gave up waiting for a database connection", double(db.waitTimeouts));
}

void AddHttp(std::vector<prometheus::MetricFamily>& out) {
  std::function<http::ServerStats()> source;
  {
    std::lock_guard<std::mutex> lock(sourceMu);
    source = httpSource;
  }
  if (!source) return;
  http::ServerStats h = source();
  Add(out, "quorvel_http_connections", "Client connections open on the SOAP listener, by protocol",
      prometheus::MetricType::Gauge,
      {{{{"protocol", "http1"}}, double(h.http1Connections)}, {{{"protocol", "http2"}}, double(h.http2Connections)}});
  Gauge(out, "quorvel_tls_handshakes_in_progress", "TLS handshakes under way on the SOAP listener",
        double(h.tlsHandshakes));
  Counter(out, "quorvel_http_received_bytes_total", "Bytes read from the SOAP listener's clients, TLS included",
          double(h.bytesIn));
  Counter(out, "quorvel_http_sent_bytes_total", "Bytes written to the SOAP listener's clients, TLS included",
          double(h.bytesOut));
  Add(out, "quorvel_http_connections_closed_total",
      "Client connections the SOAP listener closed itself: a time-out of a request or reply, an idle "
      "kept-alive connection, one shed to make room at the connection limit, a failure in its handling",
      prometheus::MetricType::Counter,
      {{{{"reason", "timeout"}}, double(h.timeoutsClosed)},
       {{{"reason", "idle"}}, double(h.idleClosed)},
       {{{"reason", "shed"}}, double(h.connectionsShed)},
       {{{"reason", "failure"}}, double(h.ioFailures)}});
  Counter(out, "quorvel_http_accept_paused_total",
          "Times the SOAP listener stopped accepting because the connection limit was reached",
          double(h.connectionsRefused));
  Counter(out, "quorvel_http2_streams_refused_total", "HTTP/2 uploads refused over the body budget",
          double(h.http2StreamsRefused));
}

// The usual process_* figures, from /proc.
void AddProcess(std::vector<prometheus::MetricFamily>& out) {
  static const double ticks = double(sysconf(_SC_CLK_TCK));
  static const double pageSize = double(sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // f[0] is field 3 of proc(5): utime is 14, stime 15, starttime 22, rss 24.
    if (f.size() > 21) {
      double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      Counter(out, "process_cpu_seconds_total", "User and system CPU time spent, in seconds", cpu);
      Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes", std::stod(f[21]) * pageSize);
      std::ifstream procStat("/proc/stat");
      for (std::string line; std::getline(procStat, line);) {
        if (line.rfind("btime ", 0) == 0) {
          double boot = std::stod(line.substr(6));
          Gauge(out, "process_start_time_seconds", "Start time of the process since the epoch, in seconds",
                boot + std::stod(f[19]) / ticks);
          break;
        }
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    double fds = 0;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++fds;
    }
    closedir(dir);
    Gauge(out, "process_open_fds", "Open file descriptors", fds - 1);  // less the one reading the folder
  }
}

}  // namespace

std::string_view OperationName(Operation op) { return kOperationNames[size_t(op)]; }
std::string_view OutcomeName(Outcome outcome) { return kOutcomeNames[size_t(outcome)]; }

void Enable() {
  Push();
  enabled.store(true, std::memory_order_release);
}

bool Enabled() { return enabled.load(std::memory_order_relaxed); }

void RecordRequest(Operation op, Outcome outcome, std::chrono::nanoseconds duration) {
  if (!Enabled()) return;
  Pushed& p = Push();
  if (prometheus::Counter* c = p.requests[size_t(op)][size_t(outcome)]) c->Increment();
  p.durations[size_t(op)]->Observe(std::chrono::duration<double>(duration).count());
}

void RecordRefusal(int status) {
  if (!Enabled()) return;
  if (status == 401) Push().refused401->Increment();
  if (status == 404) Push().refused404->Increment();
}

void RecordWsdl() {
  if (!Enabled()) return;
  Push().wsdl->Increment();
}

void SetHttpSource(std::function<http::ServerStats()> source) {
  std::lock_guard<std::mutex> lock(sourceMu);
  httpSource = std::move(source);
}

std::string Scrape() {
  std::vector<prometheus::MetricFamily> families = Push().registry.Collect();
  // The registry keeps series in hash order; people read them sorted.
  for (prometheus::MetricFamily& family : families) {
    std::sort(family.metric.begin(), family.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  AddServiceLevels(families);
  AddHttp(families);
  AddProcess(families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace quorvel::metrics
