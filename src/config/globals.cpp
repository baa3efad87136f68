// readConfig: the settings of the process from its INI file, read once at
// start-up in a fixed order whose messages and exit statuses operators and
// their scripts rely on.
#include "config/globals.hpp"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "config/conn_str_mask.hpp"
#include "config/ini.hpp"
#include "log/log.hpp"

namespace quorvel::config {

// Turns the INI file into the process-wide Settings in two stages. LoadConfig reads and checks the
// keys, gathering values, log lines and perhaps an exit status in one ConfigOutcome, without
// printing or touching Globals. readConfig then prints the lines, ends the process if a status was
// set, and otherwise moves the settings into Globals and hands the certificate paths to its
// caller. The assignment takes no lock, so it has to finish before any other thread reads Globals.
Settings Globals;

ConfigOutcome LoadConfig(const std::string& path) {
  ConfigOutcome out;
  // Lines are kept in the order they are logged, and readConfig prints them in that order.
  auto log = [&out](std::string line) { out.lines.push_back(std::move(line)); };
  // Moves `out` away, so each use must be returned at once; `out` and `s` hold nothing dependable
  // afterwards.
  auto stop = [&out](int status) {
    out.exitStatus = status;
    return std::move(out);
  };

  log("loading setting file " + path + "\n");
  StatusOr<IniFile> loaded = IniFile::Load(path);
  if (!loaded.ok()) {
    log("error reading config " + path + " " + loaded.status().message());
    return stop(0);
  }
  const IniFile& ini = loaded.value();
  // An alias into `out`: what is stored through `s` leaves with the returned outcome.
  Settings& s = out.settings;

  s.DBType = ini.GetString("server", "db");
  if (s.DBType.empty()) {
    log("dbtype not found");
    return stop(0);
  }
  s.ConnStr = ini.GetString("server", "constr");
  if (s.ConnStr.empty()) {
    log("Connection string is empty or not set");
    return stop(0);
  }
  s.If = ini.GetString("server", "interface");
  if (s.If.empty()) {
    s.If = "0.0.0.0";
    log("interface set to 0.0.0.0");
  }
  s.Logfile = ini.GetString("server", "logfile");

  // Port and lower_case_column are the two keys whose parse failure ends start-up with status 9; a
  // missing db or constr, or an unreadable file, ends it with 0.
  StatusOr<int64_t> port = ini.GetInt("server", "port");
  if (!port.ok()) {
    log("error reading port " + port.status().message() + "\n");
    return stop(9);
  }
  s.Port = port.value();

  StatusOr<bool> lower = ini.GetBool("server", "lower_case_column");
  if (!lower.ok()) {
    log("error reading lower_case_column " + lower.status().message() + "\n");
    return stop(9);
  }
  s.LowerCaseCol = lower.value();

  // Unlike lower_case_column, a value that fails to parse counts as false here, without a message.
  StatusOr<bool> verbose = ini.GetBool("server", "verbose");
  s.Verbose = verbose.ok() && verbose.value();

  StatusOr<int64_t> maxRows = ini.GetInt("server", "max_rows");
  if (maxRows.ok()) {
    s.MaxRows = maxRows.value();
  } else {
    s.MaxRows = 0;
    log("max_rows not set, set default to 0");
  }

  s.BasicAuthID = ini.GetString("basic_auth", "uid");
  s.BasicAuthPw = ini.GetString("basic_auth", "pwd");
  s.AuthTableName = ini.GetString("server", "auth_table_name");

  // Our own limit on a request body; a bad value must not keep the server
  // from starting, so it falls back to the default with a warning.
  s.MaxRequestBytes = Settings::kDefaultMaxRequestBytes;
  // The raw text is looked at first to tell an absent key, which keeps the default silently, from
  // a bad one, which warns. 0 is accepted; -1 parses but is refused.
  if (std::string text = ini.GetString("server", "max_request_bytes"); !text.empty()) {
    StatusOr<int64_t> limit = ParseIniInt(text);
    if (limit.ok() && limit.value() >= 0) {
      s.MaxRequestBytes = limit.value();
    } else {
      log("max_request_bytes malformed, set default to " +
          std::to_string(Settings::kDefaultMaxRequestBytes));
    }
  }

  // The listener's limits: a bad value falls back to its default with a
  // warning, as max_request_bytes does.
  auto readLimit = [&](const char* key, int64_t& value, int64_t least, int64_t most, const std::string& shown) {
    // Both bounds are inclusive, and `value` must already hold its default, since an absent or
    // refused key leaves it alone. With login_throttle_max_delay, 300 is stored while 301 logs the
    // warning and changes nothing.
    std::string text = ini.GetString("server", key);
    if (text.empty()) return;
    StatusOr<int64_t> parsed = ParseIniInt(text);
    if (parsed.ok() && parsed.value() >= least && parsed.value() <= most) {
      value = parsed.value();
    } else {
      log(std::string(key) + " malformed, set default to " + shown);
    }
  };
  constexpr int64_t kMaxSeconds = int64_t{1} << 31;
  // The fields are passed by address so one loop can fill them. Each default is turned into text
  // before readLimit can overwrite the field, so the warning names the default and not the
  // configured value.
  for (auto [key, field] : {std::pair{"header_timeout", &s.HeaderTimeout}, std::pair{"body_timeout", &s.BodyTimeout},
                            std::pair{"keepalive_timeout", &s.KeepAliveTimeout},
                            std::pair{"tls_handshake_timeout", &s.TlsHandshakeTimeout},
                            std::pair{"write_timeout", &s.WriteTimeout}}) {
    readLimit(key, *field, 0, kMaxSeconds, std::to_string(*field));
  }
  // The fallback is described in words here, where the other limits show a number.
  readLimit("max_connections", s.MaxConnections, 0, int64_t{1} << 24, "half the open-file limit");
  readLimit("http2_max_streams", s.Http2MaxStreams, 1, (int64_t{1} << 31) - 1, std::to_string(s.Http2MaxStreams));
  readLimit("http2_body_budget", s.Http2BodyBudget, 0, INT64_MAX, std::to_string(s.Http2BodyBudget));
  readLimit("shutdown_timeout", s.ShutdownTimeout, 0, Settings::kMaxShutdownTimeout,
            std::to_string(Settings::kDefaultShutdownTimeout));

  // The operators' settings: off unless asked for; a malformed switch says
  // so and stays off.
  auto optionalBool = [&](const char* key) {
    // Tested before parsing so that an absent switch stays off without a warning.
    if (ini.GetString("server", key).empty()) return false;
    StatusOr<bool> on = ini.GetBool("server", key);
    if (!on.ok()) log(std::string(key) + " malformed, set default to false");
    return on.ok() && on.value();
  };
  s.Wsdl = optionalBool("wsdl");
  s.AccessLog = optionalBool("access_log");
  s.AdminListen = ini.GetString("server", "admin_listen");

  // The database connections: how they are shared, bounded and closed.
  if (std::string mode = ini.GetString("server", "pool"); mode == "shared") {
    // An empty mode or "session" leaves SharedPool as it was, silently; any other word does too,
    // but with the warning.
    s.SharedPool = true;
  } else if (!mode.empty() && mode != "session") {
    log("pool malformed (session or shared), set default to session");
  }
  readLimit("max_db_connections", s.MaxDbConnections, 0, int64_t{1} << 24, std::to_string(s.MaxDbConnections));
  readLimit("db_wait_timeout", s.DbWaitTimeoutSeconds, 0, kMaxSeconds, std::to_string(s.DbWaitTimeoutSeconds));
  readLimit("db_idle_timeout", s.DbIdleTimeoutSeconds, 0, kMaxSeconds, std::to_string(s.DbIdleTimeoutSeconds));
  readLimit("db_reconnect_wait", s.DbReconnectWaitSeconds, 0, kMaxSeconds,
            std::to_string(s.DbReconnectWaitSeconds));
  readLimit("session_idle_timeout", s.SessionIdleTimeoutSeconds, 0, kMaxSeconds,
            std::to_string(s.SessionIdleTimeoutSeconds));

  // Failed logins per client address.
  readLimit("login_throttle_failures", s.LoginThrottleFailures, 0, 1000000, std::to_string(s.LoginThrottleFailures));
  readLimit("login_throttle_window", s.LoginThrottleWindow, 0, 86400, std::to_string(s.LoginThrottleWindow));
  readLimit("login_throttle_max_delay", s.LoginThrottleMaxDelay, 0, 300, std::to_string(s.LoginThrottleMaxDelay));

  s.AdminID = ini.GetString("admin", "uid");
  s.AdminPw = ini.GetString("admin", "pwd");
  // Same rule as optionalBool, written out because that lambda reads only the "server" section.
  if (!ini.GetString("admin", "show_statements").empty()) {
    StatusOr<bool> show = ini.GetBool("admin", "show_statements");
    if (!show.ok()) log("show_statements malformed, set default to false");
    s.AdminShowStatements = show.ok() && show.value();
  }

  // Kept outside `s`, so the paths reach the caller of readConfig and not Globals.
  out.certs.certFile = ini.GetString("ssl", "certFile");
  out.certs.keyFile = ini.GetString("ssl", "keyFile");

  if (s.Verbose) {
    // The driver name decides how the string is read for masking: for postgres, "host=db
    // password=abc" is logged as "host=db password=****".
    log("read config db=" + s.DBType + " connStr=" + MaskConnStr(s.ConnStr, s.DBType) +
        " port=" + std::to_string(s.Port) + "\n");
    if (!out.certs.certFile.empty()) {
      log("certs " + out.certs.certFile + ", " + out.certs.keyFile + "\n");
    }
  }
  return out;
}

// Returns only when the configuration was accepted.
CertPaths readConfig(const std::string& path) {
  ConfigOutcome outcome = LoadConfig(path);
  // Printed before the status is examined, so the reason for a refusal is out before the process
  // ends.
  for (const std::string& line : outcome.lines) log::Print(line);
  // Tests whether a status is present, not its value: a status of 0 also ends the process here.
  if (outcome.exitStatus) {
    // The logger doesn't buffer, so nothing is lost; _Exit keeps threads
    // started before us (the sweep timer) from racing static destructors.
    std::_Exit(*outcome.exitStatus);
  }
  Globals = std::move(outcome.settings);
  return std::move(outcome.certs);
}

}  // namespace quorvel::config
