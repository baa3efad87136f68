// The process-wide settings record and readConfig, which fills it from the
// INI file once at start-up. Globals is written only before the listener
// starts and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <string>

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
  int64_t MaxRequestBytes = 64 * 1024 * 1024;  // [server] max_request_bytes: 0 = no limit
};

extern Settings Globals;

struct CertPaths {
  std::string certFile;
  std::string keyFile;
};

// Reads the INI file at `path` into Globals and returns the certificate and
// key paths. When a required setting is missing or malformed, logs why and
// ends the process with the status the configuration reference gives.
CertPaths readConfig(const std::string& path);

}  // namespace quorvel::config
