// The admin listener's credentials: one swappable record, and the check of
// a request that would change state.
#include "admin/access.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "http/basic_auth.hpp"

namespace quorvel::admin {
namespace {

// Guards the pointer in the slot, not the record it points to. Records are const once stored, so a
// request can keep using the one it fetched while SetAccess puts another in place.
std::mutex accessMu;
std::shared_ptr<const Access>& AccessSlot() {
  static auto* slot = new std::shared_ptr<const Access>(std::make_shared<Access>());
  return *slot;
}

http::Response Plain(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  r.AddHeader("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

}  // namespace

Access AccessFromSettings(const config::Settings& settings) {
  return Access{settings.AdminID, settings.AdminPw, settings.AdminShowStatements};
}

std::shared_ptr<const Access> CurrentAccess() {
  std::lock_guard<std::mutex> lock(accessMu);
  return AccessSlot();
}

// The new record is built before the lock is taken, and the swap leaves the old one in `next`.
// `lock` is destroyed before `next`, so a record that no reader still holds is freed outside the
// lock.
void SetAccess(Access access) {
  auto next = std::make_shared<const Access>(std::move(access));
  std::lock_guard<std::mutex> lock(accessMu);
  AccessSlot().swap(next);
}

std::optional<http::Response> RefuseChange(const http::Request& request, const Access& access) {
  if (!access.AllowsChanges()) {
    return Plain(403, "Forbidden: this needs the uid and pwd of the [admin] section, which are not set\n");
  }
  std::optional<http::BasicCredentials> given = http::ParseBasicAuth(request);
  if (given) {
    // Both comparisons are made before their results are joined. Calls placed inside the && would
    // skip the password for a wrong user, and the time taken would tell which part failed.
    bool user = http::ConstantTimeEquals(given->user, access.uid);
    bool password = http::ConstantTimeEquals(given->password, access.pwd);
    if (user && password) return std::nullopt;
  }
  http::Response r = Plain(401, "Unauthorized\n");
  r.AddHeader("WWW-Authenticate", "Basic realm=\"quorvel admin\"");
  return r;
}

}  // namespace quorvel::admin
