// The login throttle's table: one record per client address that failed
// lately, in a hash map for lookup and a list in order of last use for
// eviction and for letting faded records go. Failures are counted in two
// buckets of one window each, the older one weighted by how much of it still
// lies within the window: "failures within the last window" in constant
// space.
#include "service/login_throttle.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "log/log.hpp"

namespace quorvel::service {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4(const ClientKey& key) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), key.bytes.begin());
}

// The delay stops doubling here: far past any maxDelay.
constexpr int kMaxLevel = 30;

// At most this many "delaying attempts" lines per period; the rest are
// counted in the next line logged.
constexpr int kLinesPerPeriod = 20;
constexpr std::chrono::seconds kLogPeriod{10};

// "a.b.c.d" into `out`: the common case read by hand, which costs a tenth
// of inet_pton.
bool ParseV4(std::string_view text, uint8_t* out) {
  int part = 0, digits = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + unsigned(c - '0');
      if (++digits > 3 || value > 255) return false;
    } else if (c == '.' && digits != 0 && part < 3) {
      out[part++] = uint8_t(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || part != 3) return false;
  out[3] = uint8_t(value);
  return true;
}

}  // namespace

std::optional<ClientKey> ClientKeyOf(std::string_view remote) {
  ClientKey key;
  std::string_view host = remote;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos && host.find(':', colon + 1) == host.npos) {
    host = host.substr(0, colon);  // IPv4 and its port
  }
  if (ParseV4(host, &key.bytes[12])) {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), key.bytes.begin());
    return key;
  }
  host = host.substr(0, host.find('%'));
  char text[INET6_ADDRSTRLEN + 1];
  if (host.empty() || host.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) != 1) return std::nullopt;
  std::memcpy(key.bytes.data(), &v6, 16);
  if (!IsV4(key)) std::fill(key.bytes.begin() + 8, key.bytes.end(), 0);
  return key;
}

std::string DescribeClientKey(const ClientKey& key) {
  char text[INET6_ADDRSTRLEN];
  if (IsV4(key)) {
    inet_ntop(AF_INET, &key.bytes[12], text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, key.bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

// ---- the table --------------------------------------------------------------

size_t LoginThrottle::KeyHash::operator()(const ClientKey& key) const {
  // Seeded, so that nobody can pick addresses that share a bucket.
  uint64_t high, low;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  uint64_t h = (high ^ seed) * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 29;
  h = (h + low) * 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

LoginThrottle::LoginThrottle(LoginThrottleSettings settings, Now now)
    : now_(std::move(now)), index_(0, KeyHash{std::random_device{}() * 0x100000001b3ULL ^ std::random_device{}()}) {
  Reset(settings);
}

void LoginThrottle::Reset(LoginThrottleSettings settings) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = settings;
  settings_.maxAddresses = std::max<size_t>(settings_.maxAddresses, 1);
  index_.clear();
  lru_.clear();
  size_.store(0, std::memory_order_relaxed);
  on_.store(settings_.On(), std::memory_order_relaxed);
}

LoginThrottle::Attempt LoginThrottle::Admit(std::string_view remote, CredentialKind kind) {
  return *Take(remote, kind, true);
}

std::optional<LoginThrottle::Attempt> LoginThrottle::AdmitNow(std::string_view remote, CredentialKind kind) {
  return Take(remote, kind, false);
}

std::optional<LoginThrottle::Attempt> LoginThrottle::Take(std::string_view remote, CredentialKind kind,
                                                          bool mayWait) {
  Attempt attempt;
  attempt.throttle_ = this;  // failures are counted even with the throttle off
  attempt.kind_ = kind;
  if (!on_.load(std::memory_order_relaxed)) return attempt;
  const bool slow = kind == CredentialKind::kLoginTable;
  // The common case: nobody failed lately, and a quick check leaves no mark
  // unless it fails; the address is read only if it does.
  if (!slow && size_.load(std::memory_order_relaxed) == 0 && remote.size() <= sizeof attempt.remote_) {
    std::memcpy(attempt.remote_, remote.data(), remote.size());
    attempt.remoteLength_ = uint8_t(remote.size());
    return attempt;
  }
  std::optional<ClientKey> key = ClientKeyOf(remote);
  if (!key) return attempt;
  attempt.key_ = *key;
  attempt.keyed_ = true;
  if (!slow && size_.load(std::memory_order_relaxed) == 0) return attempt;

  std::lock_guard<std::mutex> lock(mu_);
  if (!settings_.On()) return attempt;
  const Clock::time_point now = now_();
  Entry* entry = Find(*key);
  if (entry == nullptr) {
    if (!slow) return attempt;
    entry = &Insert(*key, now);
  }
  Refresh(*entry, now);
  // From here on every attempt counts as in flight until it is settled: two
  // checks made at once on two threads must not both pass the limit.
  auto markPending = [&] {
    ++entry->pending;
    attempt.pending_ = true;
  };
  auto refuse = [&] {
    refused_.fetch_add(1, std::memory_order_relaxed);
    attempt.throttle_ = nullptr;  // never checked: nothing to settle
    attempt.refused_ = true;
    return std::move(attempt);
  };
  if (entry->level < 0) {
    if (Recent(*entry, now) + entry->pending < double(settings_.failures)) {
      markPending();
      return attempt;
    }
    // The checks in flight would reach the limit if they all failed: wait
    // until they are settled.
    if (!mayWait) return std::nullopt;
    if (entry->waiting >= settings_.maxWaiting) return refuse();
    ++entry->waiting;
    attempt.waiting_ = true;
    attempt.deferred_ = true;
    attempt.wait_ = kRecheck;
    return attempt;
  }
  if (!mayWait) return std::nullopt;
  if (entry->waiting >= settings_.maxWaiting) return refuse();
  // One turn after another, however many arrive at once.
  const Clock::time_point turn = std::max(now, entry->nextTurn) + DelayAt(entry->level);
  entry->nextTurn = turn;
  ++entry->waiting;
  attempt.waiting_ = true;
  markPending();
  attempt.wait_ = turn - now;
  delayed_.fetch_add(1, std::memory_order_relaxed);
  return attempt;
}

std::string LoginThrottle::Settle(const ClientKey& key, bool pending, bool waiting, bool failed) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!settings_.On()) return {};
  const Clock::time_point now = now_();
  Entry* entry = Find(key);
  if (entry == nullptr) {
    // No record yet, or it was evicted meanwhile.
    if (!failed) return {};
    entry = &Insert(key, now);
  }
  if (pending && entry->pending > 0) --entry->pending;
  if (waiting && entry->waiting > 0) --entry->waiting;
  Refresh(*entry, now);
  std::string line;
  if (failed) {
    ++entry->current;
    entry->lastFailure = now;
    if (entry->level >= 0) {
      entry->level = std::min(entry->level + 1, kMaxLevel);
    } else if (Recent(*entry, now) >= double(settings_.failures)) {
      entry->level = 0;
      uint64_t left = 0;
      if (MayLog(now, left)) {
        line = "login throttle: delaying attempts from " + DescribeClientKey(key) + " after " +
               std::to_string(settings_.failures) + " failed logins in " +
               std::to_string(settings_.window.count()) + " s";
        if (left != 0) line += " (" + std::to_string(left) + " similar lines left out before this one)";
      }
    }
  } else if (Idle(*entry, now)) {
    Erase(*entry);
  }
  // Let faded records go, a few at a time, from the least recently used end.
  for (int i = 0; i < 2 && !lru_.empty(); ++i) {
    Entry& oldest = lru_.back();
    Refresh(oldest, now);
    if (!Idle(oldest, now)) break;
    Erase(oldest);
  }
  return line;
}

void LoginThrottle::Counted(CredentialKind kind) {
  auto& counter = kind == CredentialKind::kLoginTable ? loginTableFailures_ : basicFailures_;
  counter.fetch_add(1, std::memory_order_relaxed);
}

metrics::LoginThrottleStats LoginThrottle::Stats() {
  metrics::LoginThrottleStats stats;
  stats.loginTableFailures = loginTableFailures_.load(std::memory_order_relaxed);
  stats.basicFailures = basicFailures_.load(std::memory_order_relaxed);
  stats.delayed = delayed_.load(std::memory_order_relaxed);
  stats.refused = refused_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = now_();
  for (auto it = lru_.begin(); it != lru_.end();) {
    Entry& entry = *it++;
    Refresh(entry, now);
    if (Idle(entry, now)) {
      Erase(entry);
    } else if (entry.level >= 0) {
      ++stats.addressesDelayed;
    }
  }
  stats.addressesTracked = int64_t(lru_.size());
  return stats;
}

size_t LoginThrottle::Addresses() {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

LoginThrottle::Entry* LoginThrottle::Find(const ClientKey& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, found->second);
  return &*found->second;
}

LoginThrottle::Entry& LoginThrottle::Insert(const ClientKey& key, Clock::time_point now) {
  if (lru_.size() >= settings_.maxAddresses) Erase(lru_.back());
  lru_.emplace_front();
  Entry& entry = lru_.front();
  entry.key = key;
  entry.bucketStart = now;
  index_.emplace(key, lru_.begin());
  size_.store(lru_.size(), std::memory_order_relaxed);
  return entry;
}

void LoginThrottle::Erase(Entry& entry) {
  auto found = index_.find(entry.key);
  lru_.erase(found->second);
  index_.erase(found);
  size_.store(lru_.size(), std::memory_order_relaxed);
}

void LoginThrottle::Refresh(Entry& entry, Clock::time_point now) const {
  const Clock::duration window = settings_.window;
  const Clock::duration elapsed = now - entry.bucketStart;
  if (elapsed >= 2 * window) {
    entry.previous = entry.current = 0;
    entry.bucketStart = now;
  } else if (elapsed >= window) {
    entry.previous = entry.current;
    entry.current = 0;
    entry.bucketStart += window;
  }
  // Forgiven after a quiet window, unless attempts are still under way.
  if (entry.level >= 0 && now - entry.lastFailure >= window && entry.waiting == 0 && entry.pending == 0) {
    entry.level = -1;
    entry.previous = entry.current = 0;
  }
}

double LoginThrottle::Recent(const Entry& entry, Clock::time_point now) const {
  const double into = std::chrono::duration<double>(now - entry.bucketStart) /
                      std::chrono::duration<double>(settings_.window);
  return entry.previous * std::max(0.0, 1.0 - into) + entry.current;
}

bool LoginThrottle::Idle(const Entry& entry, Clock::time_point) const {
  return entry.level < 0 && entry.pending == 0 && entry.waiting == 0 && entry.current == 0 && entry.previous == 0;
}

LoginThrottle::Clock::duration LoginThrottle::DelayAt(int level) const {
  const Clock::duration delay = kFirstDelay * (int64_t{1} << std::min(level, kMaxLevel));
  return std::min<Clock::duration>(delay, settings_.maxDelay);
}

bool LoginThrottle::MayLog(Clock::time_point now, uint64_t& left) {
  if (now - logWindow_ >= kLogPeriod) {
    logWindow_ = now;
    logged_ = 0;
  }
  if (logged_ >= kLinesPerPeriod) {
    ++notLogged_;
    return false;
  }
  ++logged_;
  left = std::exchange(notLogged_, 0);
  return true;
}

// ---- attempts -----------------------------------------------------------------

LoginThrottle::Attempt& LoginThrottle::Attempt::operator=(Attempt&& other) noexcept {
  if (this == &other) return *this;
  Drop();
  throttle_ = std::exchange(other.throttle_, nullptr);
  kind_ = other.kind_;
  keyed_ = other.keyed_;
  pending_ = other.pending_;
  waiting_ = other.waiting_;
  deferred_ = other.deferred_;
  refused_ = other.refused_;
  wait_ = other.wait_;
  key_ = other.key_;
  remoteLength_ = other.remoteLength_;
  std::memcpy(remote_, other.remote_, remoteLength_);
  return *this;
}

void LoginThrottle::Attempt::Drop() { Settle(false); }

void LoginThrottle::Attempt::Settle(bool failed) {
  LoginThrottle* throttle = std::exchange(throttle_, nullptr);
  if (throttle == nullptr) return;
  if (failed) throttle->Counted(kind_);
  if (failed && !keyed_ && remoteLength_ != 0) {
    std::optional<ClientKey> key = ClientKeyOf(std::string_view(remote_, remoteLength_));
    keyed_ = key.has_value();
    if (key) key_ = *key;
  }
  if (!keyed_ || !(pending_ || waiting_ || failed)) return;
  std::string line = throttle->Settle(key_, pending_, waiting_, failed);
  if (!line.empty()) log::Print(line);
}

LoginThrottle& ProcessLoginThrottle() {
  // Never destroyed: an attempt may settle while the process exits.
  static auto* throttle = new LoginThrottle();
  return *throttle;
}

}  // namespace quorvel::service
