// The counts that requests record, kept per thread, and the levels pulled
// from their owners when the text is asked for; prometheus-cpp writes the
// text format.
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "db/stats.hpp"
#include "session/session.hpp"

namespace quorvel::metrics {
namespace {

// Indexed by the numeric value of Operation, so the order here must be the enum's. A missing name
// would still compile: the array's size is fixed by kOperationCount, and its tail would be filled
// with empty views.
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "Login",      "Logout",      "Execute",       "Query",           "EndQuery", "Fetch",
    "QueryRows",  "BeginTrans",  "CommitTrans",   "RollbackTrans",   "getLastErrorText", "none"};
// Indexed by the numeric value of Outcome, under the same rule of order. These strings become
// label values, so changing one starts a new time series.
constexpr std::array<std::string_view, kOutcomeCount> kOutcomeNames = {"true", "false", "fault", "empty"};

// Request times run from well under a millisecond (getLastErrorText) to
// seconds (a statement that waits on a lock or scans a big table).
constexpr std::array<double, 15> kDurationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,   0.5,   1,      2.5,   5,     10,   30};
// The same bounds as whole nanoseconds, worked out at compile time, so that RecordRequest compares
// integers only. Entry i here and entry i of kDurationBuckets must mean the same bound, because
// AddRecorded prints the one for counts sorted by the other.
constexpr std::array<int64_t, kDurationBuckets.size()> kDurationBucketsNanos = [] {
  std::array<int64_t, kDurationBuckets.size()> nanos{};
  // Adding 0.5 rounds to the nearest integer. A plain cast would cut off a product that falls just
  // short of a whole number; 0.0025 s becomes 2500000.
  for (size_t i = 0; i < nanos.size(); ++i) nanos[i] = int64_t(kDurationBuckets[i] * 1e9 + 0.5);
  return nanos;
}();

// ---- pulled at scrape time ----

using Labels = std::vector<std::pair<std::string, std::string>>;

// Appends one family with one metric per sample. Any type but Counter is written to the gauge
// field, so a histogram can't go through here; AddRecorded builds its own.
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
  // One sample with an empty label list, which gives a single series without labels.
  Add(out, std::move(name), std::move(help), prometheus::MetricType::Gauge, {{{}, value}});
}

void Counter(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help, double value) {
  Add(out, std::move(name), std::move(help), prometheus::MetricType::Counter, {{{}, value}});
}

// What requests record goes into a shard of the recording thread's own:
// every count has one writer, so recording is a plain load and store, with
// no lock and no cache line shared with the other I/O thread (prometheus-cpp's
// shared histograms, which lock on every observation, cost about 3 % of the
// HTTP/1.1 request rate). A scrape adds the shards up.
// Shards are never freed: the shard of a thread that ends goes back to a
// free list with its counts and is taken by the next thread that records.
struct Shard {
  using Count = std::atomic<uint64_t>;
  // Requests by operation, then outcome.
  Count requests[kOperationCount][kOutcomeCount] = {};
  // Each request is counted in exactly one bucket here; the cumulative counts that the text format
  // wants are made in AddRecorded.
  Count buckets[kOperationCount][kDurationBuckets.size() + 1] = {};  // the last: above every bound
  // Kept as integers, so that many small durations add up without rounding error; divided into
  // seconds only when scraped.
  Count sumNanos[kOperationCount] = {};
  Count refused401{0};
  Count refused404{0};
  Count wsdl{0};

  // A separate load and store, not an atomic increment: correct only while a single thread writes
  // the count, as two writers could lose each other's additions. The atomic type is still needed,
  // since a scrape reads the count while its owner writes it.
  static void Add(Count& count, uint64_t n = 1) {
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

// Guards the two lists and the handing over of shards, not the counts inside them.
std::mutex shardsMu;
// Every shard ever made, in use or free; a scrape walks this list.
std::vector<Shard*>& AllShards() {  // GUARDED_BY(shardsMu); never destroyed
  static auto* shards = new std::vector<Shard*>;
  return *shards;
}
// Shards whose thread has ended, each of them still in AllShards too. The vector is allocated and
// never deleted, so a lease destroyed late, while the process exits, still finds a list to return
// its shard to.
std::vector<Shard*>& FreeShards() {  // GUARDED_BY(shardsMu)
  static auto* shards = new std::vector<Shard*>;
  return *shards;
}

// The calling thread's shard, taken on its first record and handed back
// when the thread ends.
class ShardLease {
 public:
  // Takes the lock only on a thread's first record; later calls cost one null test.
  Shard& Get() {
    if (shard_ == nullptr) {
      std::lock_guard<std::mutex> lock(shardsMu);
      if (!FreeShards().empty()) {
        // The shard keeps its old counts and the new owner adds to them. Passing it on under the
        // mutex makes the former owner's last stores visible here, so the first relaxed load in
        // Shard::Add starts from the true count.
        shard_ = FreeShards().back();
        FreeShards().pop_back();
      } else {
        shard_ = new Shard;
        // Only a new shard is listed. One from the free list is already in AllShards, and listing
        // it again would count it twice in each scrape.
        AllShards().push_back(shard_);
      }
    }
    return *shard_;
  }
  // A thread that never recorded has nothing to return. The counts are left as they are: clearing
  // them would make the exported counters fall when a thread ends.
  ~ShardLease() {
    if (shard_ == nullptr) return;
    std::lock_guard<std::mutex> lock(shardsMu);
    FreeShards().push_back(shard_);
  }

 private:
  Shard* shard_ = nullptr;
};

// The lease is thread_local, so its destructor runs as the thread ends and frees the shard for
// another. The reference must not be passed to another thread, which would break the one-writer
// rule.
Shard& MyShard() {
  thread_local ShardLease lease;
  return lease.Get();
}

// The recorded counts, summed over every shard, as the text format's
// families: every series exists from the start (at 0), so that a rate over
// it is defined before the first event.
void AddRecorded(std::vector<prometheus::MetricFamily>& out) {
  // A local accumulator that no other thread sees, so Shard::Add may be used on it.
  Shard total;
  {
    // Keeps the list from growing during the walk, but doesn't stop threads that already have a
    // shard from recording. A scrape may therefore catch a request between its updates, counted by
    // outcome but not yet by duration. The lock is released before the families are built.
    std::lock_guard<std::mutex> lock(shardsMu);
    for (const Shard* shard : AllShards()) {
      auto add = [](Shard::Count& to, const Shard::Count& from) {
        Shard::Add(to, from.load(std::memory_order_relaxed));
      };
      for (size_t op = 0; op < kOperationCount; ++op) {
        for (size_t o = 0; o < kOutcomeCount; ++o) add(total.requests[op][o], shard->requests[op][o]);
        // The bound is inclusive because there is one more bucket than there are bounds.
        for (size_t b = 0; b <= kDurationBuckets.size(); ++b) add(total.buckets[op][b], shard->buckets[op][b]);
        add(total.sumNanos[op], shard->sumNanos[op]);
      }
      add(total.refused401, shard->refused401);
      add(total.refused404, shard->refused404);
      add(total.wsdl, shard->wsdl);
    }
  }
  auto load = [](const Shard::Count& c) { return c.load(std::memory_order_relaxed); };
  auto label = [](const char* name, std::string_view value) {
    return prometheus::ClientMetric::Label{name, std::string(value)};
  };

  prometheus::MetricFamily requests;
  requests.name = "quorvel_requests_total";
  requests.help =
      "SOAP requests answered, by operation and outcome (result true or false, SOAP fault, empty envelope)";
  requests.type = prometheus::MetricType::Counter;
  prometheus::MetricFamily durations;
  durations.name = "quorvel_request_duration_seconds";
  durations.help = "Time from a request's arrival at the endpoint to its reply, by operation";
  durations.type = prometheus::MetricType::Histogram;
  for (size_t op = 0; op < kOperationCount; ++op) {
    for (size_t o = 0; o < kOutcomeCount; ++o) {
      // A request without an operation can only end in the empty envelope.
      if (op == size_t(Operation::kNone) && o != size_t(Outcome::kEmpty)) continue;
      prometheus::ClientMetric metric;
      metric.label = {label("operation", kOperationNames[op]), label("outcome", kOutcomeNames[o])};
      metric.counter.value = double(load(total.requests[op][o]));
      requests.metric.push_back(std::move(metric));
    }
    prometheus::ClientMetric metric;
    metric.label = {label("operation", kOperationNames[op])};
    // Each exported bucket counts all requests up to its bound: stored counts of 2, 0 and 3 go out
    // as 2, 2 and 5.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kDurationBuckets.size(); ++b) {
      cumulative += load(total.buckets[op][b]);
      metric.histogram.bucket.push_back({cumulative, kDurationBuckets[b]});
    }
    cumulative += load(total.buckets[op][kDurationBuckets.size()]);
    metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    // Taken from the buckets rather than from the request counts, so it always equals the infinity
    // bucket, even when the scrape falls in the middle of a record.
    metric.histogram.sample_count = cumulative;
    metric.histogram.sample_sum = double(load(total.sumNanos[op])) / 1e9;
    durations.metric.push_back(std::move(metric));
  }
  // Sorted by their labels, as people read them.
  for (prometheus::MetricFamily* family : {&requests, &durations}) {
    // Names compare byte by byte, capitals first: BeginTrans leads, and getLastErrorText and none
    // come last.
    std::sort(family->metric.begin(), family->metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(durations));
  Add(out, "quorvel_http_refused_total",
      "Requests refused before any envelope, by HTTP status (401: credentials, 404: GET)",
      prometheus::MetricType::Counter,
      {{{{"status", "401"}}, double(load(total.refused401))}, {{{"status", "404"}}, double(load(total.refused404))}});
  Counter(out, "quorvel_wsdl_requests_total", "GET ?wsdl requests answered with the WSDL", double(load(total.wsdl)));
}

// Off until Enable is called, and nothing turns it off again. While it is off, the Record
// functions return before taking a shard.
std::atomic<bool> enabled{false};

// Guards the two callbacks below, which are replaced and copied under it but called without it.
std::mutex sourceMu;
std::function<http::ServerStats()> httpSource;  // GUARDED_BY(sourceMu)
std::function<LoginThrottleStats()> loginThrottleSource;  // GUARDED_BY(sourceMu)

// Asks each owner for its figures once per scrape and keeps nothing between scrapes.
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

// The callback is copied under the lock and called after its release, so a slow one doesn't hold
// up SetHttpSource. A scrape already under way may thus still call a source that has just been
// replaced, so what the source refers to must outlive that call.
void AddHttp(std::vector<prometheus::MetricFamily>& out) {
  std::function<http::ServerStats()> source;
  {
    std::lock_guard<std::mutex> lock(sourceMu);
    source = httpSource;
  }
  // Without a source the families are left out altogether, rather than reported as 0.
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

// Copies its source under the lock and calls it outside, as AddHttp does, and likewise adds
// nothing when none is set.
void AddLoginThrottle(std::vector<prometheus::MetricFamily>& out) {
  std::function<LoginThrottleStats()> source;
  {
    std::lock_guard<std::mutex> lock(sourceMu);
    source = loginThrottleSource;
  }
  if (!source) return;
  LoginThrottleStats t = source();
  Add(out, "quorvel_login_failures_total",
      "Credentials refused: a Login the password table refused (login_table), a request's Basic "
      "credentials (basic)",
      prometheus::MetricType::Counter,
      {{{{"kind", "login_table"}}, double(t.loginTableFailures)}, {{{"kind", "basic"}}, double(t.basicFailures)}});
  Counter(out, "quorvel_login_throttle_delayed_total",
          "Login attempts that waited for their turn because their address had failed too often", double(t.delayed));
  Counter(out, "quorvel_login_throttle_refused_total",
          "Login attempts refused without a check because too many from their address were waiting",
          double(t.refused));
  Gauge(out, "quorvel_login_throttle_addresses", "Client addresses whose login attempts are being delayed now",
        double(t.addressesDelayed));
  Gauge(out, "quorvel_login_throttle_tracked_addresses",
        "Client addresses the login throttle holds a record of (recent failures)", double(t.addressesTracked));
}

// The usual process_* figures, from /proc.
void AddProcess(std::vector<prometheus::MetricFamily>& out) {
  // Neither value changes while the process runs, so each is asked for once.
  static const double ticks = double(sysconf(_SC_CLK_TCK));
  static const double pageSize = double(sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // The search for the parenthesis runs from the end because the command name may contain one
    // itself. Skipping two characters passes it and the blank: "42 (a) b) S 1" leaves "S 1".
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // f[0] is field 3 of proc(5): utime is 14, stime 15, starttime 22, rss 24.
    if (f.size() > 21) {
      // The index is the field's number less 3, so fields 14 and 15 are f[11] and f[12]. Both are
      // in clock ticks: 250 and 50 at 100 ticks a second make 3 seconds.
      double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      Counter(out, "process_cpu_seconds_total", "User and system CPU time spent, in seconds", cpu);
      // The field counts pages, hence the multiplication.
      Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes", std::stod(f[21]) * pageSize);
      std::ifstream procStat("/proc/stat");
      for (std::string line; std::getline(procStat, line);) {
        if (line.rfind("btime ", 0) == 0) {
          double boot = std::stod(line.substr(6));
          // The start is given in ticks since boot, so the boot time is added: a btime of 1000 and
          // 5000 ticks at 100 a second give 1050.
          Gauge(out, "process_start_time_seconds", "Start time of the process since the epoch, in seconds",
                boot + std::stod(f[19]) / ticks);
          break;
        }
      }
    }
  }
  // Each entry stands for one descriptor, apart from the folder's own dot entries. If the folder
  // can't be opened, the figure is left out.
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

// There is no range check: the argument must be one of the enum's real values, as for OutcomeName.
std::string_view OperationName(Operation op) { return kOperationNames[size_t(op)]; }
std::string_view OutcomeName(Outcome outcome) { return kOutcomeNames[size_t(outcome)]; }

// Requests answered before this call are not counted later.
void Enable() { enabled.store(true, std::memory_order_release); }

// A relaxed load is enough: a thread that sees the switch a moment late merely leaves a few
// requests uncounted.
bool Enabled() { return enabled.load(std::memory_order_relaxed); }

// Makes three updates in the calling thread's own shard. They are not one atomic step, which
// AddRecorded allows for.
void RecordRequest(Operation op, Outcome outcome, std::chrono::nanoseconds duration) {
  if (!Enabled()) return;
  Shard& shard = MyShard();
  Shard::Add(shard.requests[size_t(op)][size_t(outcome)]);
  // A negative duration counts as 0; cast to unsigned below, it would add a huge number to the
  // sum.
  const int64_t nanos = std::max<int64_t>(duration.count(), 0);
  // Finds the first bound not below the duration. 3 ms passes 0.5, 1 and 2.5 ms and stops at index
  // 3, the 5 ms bucket; exactly 2.5 ms stays at index 2. Over 30 s the loop runs off the bounds to
  // index 15, the extra bucket.
  size_t bucket = 0;
  while (bucket < kDurationBucketsNanos.size() && nanos > kDurationBucketsNanos[bucket]) ++bucket;
  Shard::Add(shard.buckets[size_t(op)][bucket]);
  Shard::Add(shard.sumNanos[size_t(op)], uint64_t(nanos));
}

// Statuses other than 401 and 404 are ignored, without taking a shard for the thread.
void RecordRefusal(int status) {
  if (!Enabled()) return;
  if (status == 401) Shard::Add(MyShard().refused401);
  if (status == 404) Shard::Add(MyShard().refused404);
}

void RecordWsdl() {
  if (!Enabled()) return;
  Shard::Add(MyShard().wsdl);
}

// Replaces any earlier source; an empty function removes the HTTP families from later scrapes.
void SetHttpSource(std::function<http::ServerStats()> source) {
  std::lock_guard<std::mutex> lock(sourceMu);
  httpSource = std::move(source);
}

void SetLoginThrottleSource(std::function<LoginThrottleStats()> source) {
  std::lock_guard<std::mutex> lock(sourceMu);
  loginThrottleSource = std::move(source);
}

// Builds the whole text anew on the calling thread, which also runs the two sources. It doesn't
// look at Enabled: before Enable the recorded series are all 0, while the levels and process
// figures are already real.
std::string Scrape() {
  std::vector<prometheus::MetricFamily> families;
  AddRecorded(families);
  AddServiceLevels(families);
  AddHttp(families);
  AddLoginThrottle(families);
  AddProcess(families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace quorvel::metrics
