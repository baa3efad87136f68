// The admin listener: its paths, the readiness check off the I/O thread,
// the secrets kept out of its reasons, and the sessions seen and ended.
#include "admin/listener.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "admin/access.hpp"
#include "admin/json.hpp"
#include "admin/sessions.hpp"
#include "config/conn_str_mask.hpp"
#include "config/globals.hpp"
#include "db/probe.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "runtime/worker_pool.hpp"
#include "session/session.hpp"

namespace quorvel::admin {
namespace {

using namespace std::chrono_literals;

// Applies to the default check alone; a readiness function given in AdminOptions has to keep its
// own limit.
constexpr auto kReadinessLimit = 1000ms;

http::Response Text(int status, std::string body, std::string_view type = "text/plain; charset=utf-8") {
  http::Response r;
  r.status = status;
  r.AddHeader("Content-Type", std::string(type));
  r.AddHeader("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

// The value of a quoted connection-string value as a driver would read it
// (and may quote it back): {ODBC}}braces}, 'libpq \'quotes', "doubled ""quotes""".
std::optional<std::string> Unquoted(std::string_view quoted) {
  // A lone quote character would pass as both the opening and the closing one, and the length
  // passed to substr below would wrap around.
  if (quoted.size() < 2) return std::nullopt;
  char open = quoted.front();
  char close = open == '{' ? '}' : open;
  if ((open != '{' && open != '\'' && open != '"') || quoted.back() != close) return std::nullopt;
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string value;
  // Collapses escapes pair by pair: ++k takes the second character of a pair, so it is not looked
  // at again. For {a}}b} the inner text a}}b becomes a}b; for 'it\'s' the backslash goes and it's
  // remains. Backslashes count within single quotes, doubling within braces and double quotes.
  for (size_t k = 0; k < inner.size(); ++k) {
    if (open == '\'' && inner[k] == '\\' && k + 1 < inner.size()) {
      value += inner[++k];
    } else if (open != '\'' && inner[k] == close && k + 1 < inner.size() && inner[k + 1] == close) {
      value += inner[++k];
    } else {
      value += inner[k];
    }
  }
  return value;
}

// The texts that MaskConnStr hides: each stretch of `connStr` that stands
// where the mask stands in the masked form (the rest is left unchanged by
// it, which lines the two up).
std::vector<std::string> Secrets(std::string_view connStr, std::string_view dbType) {
  const std::string masked = config::MaskConnStr(connStr, dbType);
  const std::string_view mask = config::kPasswordMask;
  std::vector<std::string> secrets;
  size_t i = 0;  // in connStr
  size_t j = 0;  // in masked
  // Walks both strings from mask to mask. Take uid=a;pwd=xy;db=z masked as uid=a;pwd=M;db=z, with
  // M for the mask: the mask is found at 10, so i becomes 10. The 5 characters after it are
  // literal, so the secret ends at 17 - 5 = 12, and [10, 12) is xy.
  while (true) {
    size_t at = masked.find(mask, j);
    if (at == std::string::npos) break;
    i += at - j;
    j = at + mask.size();
    // Past the end the two strings no longer line up, and substr would throw. An i equal to the
    // size is still valid and gives an empty stretch.
    if (i > connStr.size()) break;
    size_t next = masked.find(mask, j);
    size_t end;
    if (next == std::string::npos) {
      // The last one: everything after it is literal, so its end is known.
      size_t rest = masked.size() - j;
      // Keeps the unsigned subtraction below from wrapping and `end` from falling before `i`.
      if (rest > connStr.size() - i) break;
      end = connStr.size() - rest;
    } else {
      std::string_view literal = std::string_view(masked).substr(j, next - j);
      // Between two masks the literal text marks where the first secret ends. When two masks
      // touch, or the literal is not found, nothing marks that place and the whole rest of the
      // string is taken as secret.
      end = literal.empty() ? connStr.size() : connStr.find(literal, i);
      if (end == std::string_view::npos) end = connStr.size();
    }
    std::string secret(connStr.substr(i, end - i));
    // Both spellings are kept, since a message may repeat the value as written in the connection
    // string or as the driver read it.
    if (std::optional<std::string> value = Unquoted(secret)) secrets.push_back(std::move(*value));
    secrets.push_back(std::move(secret));
    i = end;
  }
  // Longest first, so that a secret holding another is hidden whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  secrets.erase(std::remove_if(secrets.begin(), secrets.end(), [](const auto& s) { return s.empty(); }),
                secrets.end());
  return secrets;
}

// A client-chosen text fit for one log line: printable ASCII kept, every
// other byte shown as '?', at most `most` bytes.
std::string Printable(std::string_view text, size_t most = 64) {
  // A line feed becomes '?', so the text cannot start a log line of its own. The dots come on top
  // of the limit: 70 bytes give 64 characters and "...", 67 in all.
  std::string out;
  for (char c : text.substr(0, most)) out += c >= 0x20 && c < 0x7F ? c : '?';
  if (text.size() > most) out += "...";
  return out;
}

// "/sessions/<handle>/end" -> "<handle>"; nothing for another path.
std::optional<std::string_view> EndTarget(std::string_view path) {
  constexpr std::string_view prefix = "/sessions/";
  constexpr std::string_view suffix = "/end";
  // With <= an empty handle is refused: "/sessions//end" has 14 characters, exactly the 10 of the
  // prefix and 4 of the suffix. It also keeps the two from sharing a slash, as in "/sessions/end",
  // and the length below from wrapping.
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view handle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (handle.find('/') != std::string_view::npos) return std::nullopt;
  return handle;
}

// The search goes on behind the inserted text. Starting again at the same place would loop forever
// when `with` contains `what`. An empty `what` would match everywhere, hence the early return.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Shared by the copies of the handler and by readiness tasks still running, so it must be owned by
// a shared_ptr for shared_from_this to work. options_ is not changed after construction, which
// lets these read it without a lock.
class Admin : public std::enable_shared_from_this<Admin> {
 public:
  explicit Admin(AdminOptions options) : options_(std::move(options)) {
    if (!options_.readiness) options_.readiness = [] { return db::ProbeDatabase(kReadinessLimit); };
  }

  void Serve(http::Request&& request, http::Responder respond) {
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    // Comes before the method check, so that a GET on an end path gets the 405 from End that names
    // POST, while a POST to another path gets 404. The handle is a view into request.target and is
    // valid only while the request is.
    if (std::optional<std::string_view> handle = EndTarget(path)) return End(request, *handle, std::move(respond));
    if (request.method != "GET" && request.method != "HEAD") return respond(Text(404, "Not Found\n"));
    if (path == "/metrics") return respond(Text(200, metrics::Scrape(), metrics::kTextMediaType));
    if (path == "/healthz") return respond(Text(200, "ok\n"));
    if (path == "/readyz") return Ready(std::move(respond));
    if (path == "/sessions") return Sessions(std::move(respond));
    respond(Text(404, "Not Found\n"));
  }

 private:
  static void Sessions(const http::Responder& respond) {
    // Read once, so that the listing and its JSON agree on whether statements are shown even if
    // SetAccess swaps the settings in between.
    const bool withStatements = CurrentAccess()->showStatements;
    std::vector<SessionView> views = ListSessions(session::sessionMap(), withStatements);
    respond(Text(200, SessionsJson(views, withStatements), "application/json"));
  }

  static void End(const http::Request& request, std::string_view handleText, http::Responder respond) {
    if (request.method != "POST") {
      http::Response r = Text(405, "Method Not Allowed: ending a session is a POST\n");
      r.AddHeader("Allow", "POST");
      return respond(std::move(r));
    }
    // The credentials checked and the uid logged come from this one record, even if a reload swaps
    // the settings meanwhile.
    std::shared_ptr<const Access> access = CurrentAccess();
    const std::string asked = "POST /sessions/" + Printable(handleText) + "/end from " + request.remote;
    if (std::optional<http::Response> refusal = RefuseChange(request, *access)) {
      log::Print("admin: refused " + asked + " (" + std::to_string(refusal->status) +
                 (refusal->status == 403 ? ", no [admin] credentials set)" : ", credentials missing or wrong)"));
      return respond(std::move(*refusal));
    }
    const std::string who = "admin " + Printable(access->uid) + " from " + request.remote;
    std::optional<uint64_t> handle = ParseHandle(handleText);
    // May capture by reference, because EndSession calls it before returning. `done` below runs in
    // the background, possibly after End has returned, so it holds copies.
    auto started = [&who](const Ended& e) {
      log::Print("admin: ending session " + std::to_string(e.handle) + " (" + e.idPrefix + "..., uid " +
                 Printable(e.uid) + (e.statementWasRunning ? ", statement running" : "") + ") for " + who);
    };
    // `respond` is copied rather than moved because the 404 below still needs it. Exactly one of
    // the two answers: this callback when EndSession returns true, the 404 when it returns false.
    auto done = [who, respond](const Ended& e) {
      log::Print("admin: session " + std::to_string(e.handle) + " ended for " + who + ": " +
                 (e.rolledBack ? "transaction rolled back" : "no transaction") + ", " +
                 (e.cursorClosed ? "cursor closed" : "no cursor") + ", connections released");
      // The handle is sent as a string, since a JSON reader that keeps numbers as doubles would
      // round values above 2^53.
      std::string body = "{\"handle\":\"" + std::to_string(e.handle) + "\",\"session\":";
      AppendJsonString(body, e.idPrefix);
      body += ",\"ended\":true,\"transaction_rolled_back\":";
      body += e.rolledBack ? "true" : "false";
      body += ",\"cursor_closed\":";
      body += e.cursorClosed ? "true" : "false";
      body += "}\n";
      respond(Text(200, std::move(body), "application/json"));
    };
    // A handle that is no number and one that no session has end in the same 404; the || keeps
    // EndSession from being called without a value.
    if (!handle || !EndSession(session::sessionMap(), *handle, started, std::move(done))) {
      log::Print("admin: " + asked + ": no such session");
      return respond(Text(404, "Not Found: no session has the handle " + Printable(handleText) + "\n"));
    }
  }

  void Ready(http::Responder respond) {
    // The task may outlive the listener (a stop while the database hangs).
    runtime::WorkerPool::Shared().Post([self = shared_from_this(), respond = std::move(respond)] {
      const AdminOptions& options = self->options_;
      Status ready = options.readiness();
      if (ready.ok()) return respond(Text(200, "ready\n"));
      // Without values in the options, Globals is read at the time of the failure, not when the
      // handler was made.
      std::string reason = HideSecrets(ready.message(), options.connStr.value_or(config::Globals.ConnStr),
                                       options.dbType.value_or(config::Globals.DBType));
      // Done after the hiding: a secret that holds a line feed would no longer match once its line
      // feed had become a space.
      std::replace(reason.begin(), reason.end(), '\n', ' ');
      respond(Text(503, "not ready: database: " + reason + "\n"));
    });
  }

  AdminOptions options_;
};

}  // namespace

std::string HideSecrets(std::string_view message, std::string_view connStr, std::string_view dbType) {
  std::string out(message);
  if (connStr.empty()) return out;
  // The whole string goes first. Had its passwords been replaced already, it would no longer be
  // found, and its other parts would stay in the message. The second pass catches passwords quoted
  // on their own.
  ReplaceAll(out, connStr, config::MaskConnStr(connStr, dbType));
  for (const std::string& secret : Secrets(connStr, dbType)) ReplaceAll(out, secret, config::kPasswordMask);
  return out;
}

http::Handler AdminHandler(AdminOptions options) {
  auto admin = std::make_shared<Admin>(std::move(options));
  // Copies of this handler share one Admin through the captured pointer.
  return [admin](http::Request&& request, http::Responder respond) {
    admin->Serve(std::move(request), std::move(respond));
  };
}

StatusOr<std::unique_ptr<http::Server>> StartAdminListener(const std::string& address, AdminOptions options) {
  http::ServerOptions serverOptions;
  serverOptions.address = address;
  serverOptions.maxRequestBytes = 64 * 1024;  // no request here has a body worth reading
  // One thread is enough while handlers do not block it: the readiness check goes to the worker
  // pool and ending a session to a background task.
  serverOptions.ioThreads = 1;
  serverOptions.maxConnections = 64;  // a few scrapers and checks, not clients
  StatusOr<std::unique_ptr<http::Server>> server = http::Server::Start(serverOptions, AdminHandler(std::move(options)));
  // Recording is turned on only once the listener is up; after a failed start it stays as it was.
  if (server.ok()) metrics::Enable();
  return server;
}

}  // namespace quorvel::admin

namespace quorvel::admin {

std::unique_ptr<http::Server> StartConfiguredAdminListener(http::Server& soap) {
  const std::string& address = config::Globals.AdminListen;
  if (address.empty()) return nullptr;
  // The source and the credentials are set before the listener starts, so that its first request
  // already finds them.
  metrics::SetHttpSource([&soap] { return soap.Stats(); });  // the SOAP listener lives as long as the process
  SetAccess(AccessFromSettings(config::Globals));
  StatusOr<std::unique_ptr<http::Server>> admin = StartAdminListener(address);
  if (!admin.ok()) {
    log::Print("cannot listen on admin address " + address + ": " + admin.status().message() +
               "; serving without metrics and health checks");
    return nullptr;
  }
  // The port it got, which port 0 leaves to the system.
  std::string host = address.substr(0, address.rfind(':'));
  // The host was cut at the last colon, so "[::1]:0" keeps its brackets and inner colons and is
  // logged as "[::1]:" with the real port.
  log::Print("admin listener at " + host + ":" + std::to_string(admin.value()->Port()) +
             " (/metrics, /healthz, /readyz)");
  log::Print(CurrentAccess()->AllowsChanges()
                 ? "admin listener: /sessions lists the sessions; ending one needs the [admin] credentials"
                 : "admin listener: /sessions lists the sessions; ending one is refused: no [admin] uid and pwd set");
  return std::move(admin).value();
}

}  // namespace quorvel::admin
