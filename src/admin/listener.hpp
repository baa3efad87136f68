// The admin listener: a second, plain-HTTP listener for operators, apart
// from the SOAP one, serving
//   GET /metrics  the metrics (metrics/metrics.hpp) in the Prometheus text
//                 format;
//   GET /healthz  200 while the process serves;
//   GET /readyz   200 when a database connection can be had within a
//                 second, else 503 with the reason (never a secret of the
//                 connection string);
//   GET /sessions the sessions as JSON (sessions.hpp), without waiting for
//                 any of them;
//   POST /sessions/<handle>/end
//                 ends that session as Logout would, once the [admin]
//                 credentials pass (access.hpp): 200 with what was ended,
//                 404 for an unknown handle, 405 for another method;
// and 404 for everything else. HEAD is answered as GET without the body.
// Who ends a session is logged (admin user, address, handle; never the
// session id).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "http/server.hpp"

namespace quorvel::admin {

struct AdminOptions {
  // Whether the database can be reached; blocks, so it runs on the worker
  // pool. Default: db::ProbeDatabase with a limit of one second.
  std::function<Status()> readiness;
  // The connection string and driver whose secrets must not appear in a
  // readiness reason. Default: Globals.ConnStr and Globals.DBType.
  std::optional<std::string> connStr;
  std::optional<std::string> dbType;
};

http::Handler AdminHandler(AdminOptions options = {});

// Serves AdminHandler on `address` ("host:port", as for the SOAP listener)
// and turns the recording of request metrics on.
StatusOr<std::unique_ptr<http::Server>> StartAdminListener(const std::string& address,
                                                           AdminOptions options = {});

// Starts the admin listener that Globals.AdminListen names, if any, with
// `soap` (the SOAP listener) as the source of the HTTP figures and the
// [admin] settings of Globals in force (SetAccess). Logs where it listens
// and whether sessions can be ended; when it cannot listen, logs why and
// returns null: the service goes on without it.
std::unique_ptr<http::Server> StartConfiguredAdminListener(http::Server& soap);

// `message` with the connection string and each password in it (as
// config::MaskConnStr finds them) replaced by the mask.
std::string HideSecrets(std::string_view message, std::string_view connStr, std::string_view dbType);

}  // namespace quorvel::admin
