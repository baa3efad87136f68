// Who may change state through the admin listener. Reading (the metrics,
// the health checks, the list of sessions) is open to whoever reaches the
// listener; what changes state (ending a session) needs the HTTP Basic
// credentials of the `[admin]` section, and is refused outright when that
// section gives none.
//
// The settings are read on every request through CurrentAccess(), so that
// a reload of the configuration can swap them (SetAccess) while serving.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/globals.hpp"
#include "http/server.hpp"

namespace quorvel::admin {

struct Access {
  std::string uid;               // [admin] uid
  std::string pwd;               // [admin] pwd
  bool showStatements = false;   // [admin] show_statements

  // Both are needed: a user without a password would let anyone in.
  bool AllowsChanges() const { return !uid.empty() && !pwd.empty(); }
};

Access AccessFromSettings(const config::Settings& settings);

// The settings in force (none until SetAccess is first called: every
// change is then refused). Thread safety: both may be called from any
// thread.
std::shared_ptr<const Access> CurrentAccess();
void SetAccess(Access access);

// The answer to a request that would change state, when it may not: 403
// without credentials configured, 401 (asking for Basic credentials) when
// the request's are missing or wrong; nothing when it may go on. Both
// parts of the credentials are compared in full and in constant time.
std::optional<http::Response> RefuseChange(const http::Request& request, const Access& access);

}  // namespace quorvel::admin
