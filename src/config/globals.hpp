// The process-wide settings record and readConfig, which fills it from the
// INI file once at start-up. Globals is written only before the listener
// starts and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::config {

struct Settings {
  std::string DBType;         // [server] db: driver name
  std::string ConnStr;        // [server] constr: connection string for every session
  std::string Logfile;        // [server] logfile: empty keeps the log on standard error
  std::string If;             // [server] interface: never empty after readConfig
  int64_t Port = 0;           // [server] port
  bool LowerCaseCol = false;  // [server] lower_case_column
  int64_t MaxRows = 0;        // [server] max_rows: 0 = no limit
  std::string BasicAuthID;    // [basic_auth] uid: empty = no Basic authentication
  std::string BasicAuthPw;    // [basic_auth] pwd
  bool Verbose = false;       // [server] verbose
  std::string AuthTableName;  // [server] auth_table_name: empty = no password check
  int64_t MaxRequestBytes = kDefaultMaxRequestBytes;  // [server] max_request_bytes: 0 = no limit
  bool Wsdl = false;          // [server] wsdl: GET ?wsdl answers the WSDL
  std::string AdminListen;    // [server] admin_listen: "host:port" of the admin listener; empty = none
  bool AccessLog = false;     // [server] access_log: one log line per request
  // [server] shutdown_timeout: seconds that requests in flight get to finish
  // on SIGTERM or SIGINT (and again for closing the sessions); 0 = none.
  int64_t ShutdownTimeout = kDefaultShutdownTimeout;

  // Database connections (docs/configuration.md, "Database connections").
  bool SharedPool = false;                 // [server] pool: session (false) or shared (true)
  int64_t MaxDbConnections = 0;            // [server] max_db_connections: 0 = no limit
  int64_t DbWaitTimeoutSeconds = 30;       // [server] db_wait_timeout
  int64_t DbIdleTimeoutSeconds = 0;        // [server] db_idle_timeout: 0 = never
  int64_t DbReconnectWaitSeconds = 0;      // [server] db_reconnect_wait: 0 = fail at once
  int64_t SessionIdleTimeoutSeconds = 0;   // [server] session_idle_timeout: 0 = off

  // The admin listener's own credentials for what changes state (ending a
  // session); empty uid or pwd = such requests are refused.
  std::string AdminID;               // [admin] uid
  std::string AdminPw;               // [admin] pwd
  bool AdminShowStatements = false;  // [admin] show_statements: list the running statement's text

  static constexpr int64_t kDefaultMaxRequestBytes = 64 * 1024 * 1024;
  static constexpr int64_t kDefaultShutdownTimeout = 10;
  static constexpr int64_t kMaxShutdownTimeout = 3600;

  // The listener's defences against slow and greedy clients; 0 turns each
  // off. Time-outs in seconds.
  int64_t HeaderTimeout = 30;         // [server] header_timeout: a whole request head
  int64_t BodyTimeout = 30;           // [server] body_timeout: a body with no byte for this long
  int64_t KeepAliveTimeout = 120;     // [server] keepalive_timeout: an idle connection
  int64_t TlsHandshakeTimeout = 10;   // [server] tls_handshake_timeout
  int64_t WriteTimeout = 60;          // [server] write_timeout: an answer the client takes nothing of
  int64_t MaxConnections = -1;        // [server] max_connections: -1 (unset) = half the descriptor limit
  int64_t Http2MaxStreams = 100;      // [server] http2_max_streams: 1 or more
  int64_t Http2BodyBudget = 64 * 1024 * 1024;  // [server] http2_body_budget: bytes per connection

  // Failed logins from one client address (docs/configuration.md, "Failed
  // logins"); any of the three 0 turns the throttle off.
  int64_t LoginThrottleFailures = 20;  // [server] login_throttle_failures: failures before delays start
  int64_t LoginThrottleWindow = 60;    // [server] login_throttle_window: seconds they count within
  int64_t LoginThrottleMaxDelay = 5;   // [server] login_throttle_max_delay: seconds, the longest delay
};

extern Settings Globals;

struct CertPaths {
  std::string certFile;
  std::string keyFile;
};

// What reading the configuration came to: the settings and certificate
// paths, the log lines in the order they are due, and, when the process
// must end, its exit status (0 for a file that can't be loaded or lacks db
// or constr, 9 for a missing or malformed port or lower_case_column).
struct ConfigOutcome {
  Settings settings;
  CertPaths certs;
  std::vector<std::string> lines;
  std::optional<int> exitStatus;
};

// Reads the INI file at `path` without touching Globals, the log or the
// process.
ConfigOutcome LoadConfig(const std::string& path);

// Reads the INI file at `path` into Globals and returns the certificate and
// key paths. Logs the lines of LoadConfig; when a required setting is
// missing or malformed, ends the process with its exit status.
CertPaths readConfig(const std::string& path);

}  // namespace quorvel::config
