// Failed logins throttled per client address. After `failures` refused
// credentials (a Login the password table refused, a request whose Basic
// credentials were wrong) from one address within `window`, every further
// attempt from that address waits for its turn before its credentials are
// looked at: the turns are spaced by a delay that starts at 250 ms and
// doubles with each further failure up to `maxDelay`, so an address gets at
// most one answer per delay however many connections it guesses on, and a
// right password answers no sooner than a wrong one. A right password is
// still let in after its wait: nothing locks an account. Once an address
// has had no failure for `window`, it is forgiven.
//
// The wait itself is the caller's (a timer on the request's I/O context):
// this unit only keeps the table and hands out turns.
//
// Attempts count as failures while they are in flight (the password table's
// lookup takes a while), so that many sent at once cannot pass the limit
// together: when the ones in flight could reach it, a new one is deferred (a
// short wait, then it asks again) until they are settled.
//
// Addresses: an IPv4 address is a client of its own; an IPv6 address counts
// by its /64 prefix, which one host or one home commonly owns whole (keying
// by the full address would give such a guesser 2^64 fresh addresses).
//
// Memory: at most `maxAddresses` records (about 150 bytes each); past it the
// least recently used one is dropped. An address with no failure leaves no
// record, and a record is dropped once its failures are forgotten.
//
// Thread safety: every member may be called from any thread; one lock
// guards the table, and an attempt from an address that has no record while
// the table is empty takes no lock at all.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "metrics/metrics.hpp"

namespace quorvel::service {

// The part of a client's address its attempts count under.
struct ClientKey {
  // IPv4 as the mapped IPv6 address ::ffff:a.b.c.d; IPv6 with its low 64
  // bits cleared.
  std::array<uint8_t, 16> bytes{};
  bool operator==(const ClientKey&) const = default;
};

// From http::Request::remote: "127.0.0.1:5555", "[2001:db8::1]:5555" (a
// zone, "%eth0", is ignored; an IPv4-mapped IPv6 address counts as IPv4).
// Nothing for what is not an address.
std::optional<ClientKey> ClientKeyOf(std::string_view remote);

// "127.0.0.1", "2001:db8:1:2::/64": for the log.
std::string DescribeClientKey(const ClientKey& key);

enum class CredentialKind : uint8_t {
  kLoginTable,  // a Login checked against the password table: takes time
  kBasic,       // HTTP Basic credentials: checked at once, so an address
                // with no record needs none until one fails
};

struct LoginThrottleSettings {
  int64_t failures = 20;  // 0: off
  std::chrono::seconds window{60};    // 0: off
  std::chrono::seconds maxDelay{5};   // 0: off
  size_t maxAddresses = 65536;
  // Attempts from one address that may wait at once; more are refused
  // unchecked. Bounds what one address makes the server hold.
  uint32_t maxWaiting = 8;

  bool On() const { return failures > 0 && window.count() > 0 && maxDelay.count() > 0; }
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // The first delay; each further failure doubles it, up to maxDelay.
  static constexpr Clock::duration kFirstDelay = std::chrono::milliseconds(250);
  // How long a deferred attempt waits before it asks again.
  static constexpr Clock::duration kRecheck = std::chrono::milliseconds(20);

  explicit LoginThrottle(LoginThrottleSettings settings = {}, Now now = Clock::now);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Replaces the settings and forgets every address.
  void Reset(LoginThrottleSettings settings);

  class Attempt;

  // An attempt from `remote` to present credentials of `kind`. Say how its
  // check went (Passed, Failed); an attempt dropped unsettled counts as
  // never made.
  Attempt Admit(std::string_view remote, CredentialKind kind);
  // As Admit, but only when the attempt may be checked at once; nothing
  // (and no turn taken) when it would have to wait or be refused.
  std::optional<Attempt> AdmitNow(std::string_view remote, CredentialKind kind);

  metrics::LoginThrottleStats Stats();
  size_t Addresses();  // records held

 private:
  // One address's record.
  struct Entry {
    ClientKey key;
    Clock::time_point bucketStart;  // start of the current bucket, one window long
    uint32_t current = 0;           // failures in the current bucket
    uint32_t previous = 0;          // failures in the one before
    int level = -1;                 // -1: not delayed; else failures since the delays began
    Clock::time_point lastFailure;
    Clock::time_point nextTurn;     // the turn of the last attempt that took one
    uint32_t pending = 0;           // attempts admitted and not settled
    uint32_t waiting = 0;           // attempts waiting for their turn (or deferred)
  };
  using Lru = std::list<Entry>;
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const ClientKey& key) const;
  };

  std::optional<Attempt> Take(std::string_view remote, CredentialKind kind, bool mayWait);
  // Settles an attempt's marks on its address's record; returns a line to log.
  std::string Settle(const ClientKey& key, bool pending, bool waiting, bool failed);
  void Counted(CredentialKind kind);

  // REQUIRES: mu_ held, for all below.
  Entry* Find(const ClientKey& key);
  Entry& Insert(const ClientKey& key, Clock::time_point now);
  void Erase(Entry& entry);
  void Refresh(Entry& entry, Clock::time_point now) const;
  double Recent(const Entry& entry, Clock::time_point now) const;
  bool Idle(const Entry& entry, Clock::time_point now) const;
  Clock::duration DelayAt(int level) const;
  bool MayLog(Clock::time_point now, uint64_t& left);

  const Now now_;
  std::atomic<bool> on_{false};
  std::atomic<size_t> size_{0};  // records held, read without the lock
  std::atomic<uint64_t> loginTableFailures_{0};
  std::atomic<uint64_t> basicFailures_{0};
  std::atomic<uint64_t> delayed_{0};
  std::atomic<uint64_t> refused_{0};

  std::mutex mu_;
  LoginThrottleSettings settings_;                                  // GUARDED_BY(mu_)
  Lru lru_;                                                         // GUARDED_BY(mu_); most recent first
  std::unordered_map<ClientKey, Lru::iterator, KeyHash> index_;     // GUARDED_BY(mu_)
  Clock::time_point logWindow_{};                                   // GUARDED_BY(mu_)
  int logged_ = 0;                                                  // GUARDED_BY(mu_)
  uint64_t notLogged_ = 0;                                          // GUARDED_BY(mu_)
};

// One attempt's place with the throttle: how long it must wait, or that it
// is refused unchecked. Move-only.
class LoginThrottle::Attempt {
 public:
  Attempt() = default;
  Attempt(Attempt&& other) noexcept { *this = std::move(other); }
  Attempt& operator=(Attempt&& other) noexcept;
  ~Attempt() { Drop(); }

  // How long to wait before the credentials may be checked (zero: now).
  Clock::duration Wait() const { return wait_; }
  // Wait, then call Admit again in place of this attempt (checks of the
  // same address in flight could reach the limit).
  bool Deferred() const { return deferred_; }
  // Too many attempts from this address wait already: answer without
  // looking at the credentials.
  bool Refused() const { return refused_; }

  void Passed() { Settle(false); }
  void Failed() { Settle(true); }
  // Settles it as never made (before asking again).
  void Drop();

 private:
  friend class LoginThrottle;
  void Settle(bool failed);

  LoginThrottle* throttle_ = nullptr;  // null: nothing left to settle
  CredentialKind kind_ = CredentialKind::kBasic;
  bool keyed_ = false;    // key_ holds the address
  bool pending_ = false;  // counted in flight on the record
  bool waiting_ = false;  // counted waiting on the record
  bool deferred_ = false;
  bool refused_ = false;
  Clock::duration wait_{0};
  ClientKey key_;
  // The address as given, kept unread when the attempt took no record: it
  // is read only if the attempt fails.
  uint8_t remoteLength_ = 0;
  char remote_[56];  // "[" IPv6 text "]:" port
};

// The process's throttle, which the endpoint configures from the settings.
LoginThrottle& ProcessLoginThrottle();

}  // namespace quorvel::service
