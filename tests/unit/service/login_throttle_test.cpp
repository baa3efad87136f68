#include "service/login_throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quorvel::service {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using Ms = std::chrono::milliseconds;

constexpr const char* kGuesser = "127.0.0.1:40000";

Ms InMs(Clock::duration d) { return std::chrono::duration_cast<Ms>(d); }

// A throttle on a clock the test moves by hand.
class Throttle : public ::testing::Test {
 protected:
  void Make(LoginThrottleSettings settings = {}) {
    throttle_.emplace(settings, [this] { return now_; });
  }
  void SetUp() override { Make(); }

  // `n` quick attempts from `remote`, each checked at once and failed.
  void FailQuickly(int n, const std::string& remote = kGuesser) {
    for (int i = 0; i < n; ++i) {
      LoginThrottle::Attempt a = throttle_->Admit(remote, CredentialKind::kBasic);
      ASSERT_EQ(a.Wait(), Clock::duration::zero()) << "failure " << i + 1 << " must not wait";
      a.Failed();
    }
  }
  // One attempt that waits for its turn, then fails; returns its wait.
  Ms FailAfterTurn(const std::string& remote = kGuesser) {
    LoginThrottle::Attempt a = throttle_->Admit(remote, CredentialKind::kBasic);
    Ms wait = InMs(a.Wait());
    now_ += a.Wait();
    a.Failed();
    return wait;
  }

  Clock::time_point now_ = Clock::time_point() + 1000h;
  std::optional<LoginThrottle> throttle_;
};

// The first 20 failures cost nothing; then each attempt waits, the delay
// doubling from 250 ms with every further failure, never past the cap; a
// right password waits its turn like a wrong one and resets nothing.
TEST_F(Throttle, DelayGrowsFromTheLimitToTheCap) {
  FailQuickly(20);
  const std::vector<Ms> expected = {250ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(FailAfterTurn(), expected[i]) << "attempt " << 21 + i;
  }
  LoginThrottle::Attempt right = throttle_->Admit(kGuesser, CredentialKind::kBasic);
  EXPECT_EQ(InMs(right.Wait()), 5000ms);
  now_ += right.Wait();
  right.Passed();
  EXPECT_EQ(FailAfterTurn(), 5000ms) << "a success must not reset the delay";

  metrics::LoginThrottleStats stats = throttle_->Stats();
  EXPECT_EQ(stats.basicFailures, 28u);
  EXPECT_EQ(stats.loginTableFailures, 0u);
  EXPECT_EQ(stats.delayed, 9u);
  EXPECT_EQ(stats.addressesDelayed, 1);
}

// Attempts that arrive together take turns one after another, so the
// address gets one answer per delay however many connections it uses;
// past the waiting limit they are refused unchecked. Another address, or
// the same one's right password later, is not held up by the queue.
TEST_F(Throttle, ParallelAttemptsTakeTurnsUpToTheWaitingLimit) {
  Make({.failures = 20, .window = 60s, .maxDelay = 5s, .maxWaiting = 4});
  FailQuickly(20);
  std::vector<LoginThrottle::Attempt> queue;
  for (int i = 0; i < 4; ++i) queue.push_back(throttle_->Admit(kGuesser, CredentialKind::kBasic));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(InMs(queue[i].Wait()), 250ms * (i + 1)) << "attempt " << i;

  LoginThrottle::Attempt fifth = throttle_->Admit(kGuesser, CredentialKind::kBasic);
  EXPECT_TRUE(fifth.Refused());
  EXPECT_FALSE(throttle_->AdmitNow(kGuesser, CredentialKind::kBasic)) << "the early check must not answer it now";

  LoginThrottle::Attempt other = throttle_->Admit("127.0.0.2:40000", CredentialKind::kBasic);
  EXPECT_EQ(other.Wait(), Clock::duration::zero());
  EXPECT_FALSE(other.Refused());
  EXPECT_TRUE(throttle_->AdmitNow("127.0.0.2:1", CredentialKind::kBasic));

  // The first in the queue fails, which lengthens the spacing of those that
  // come after the queue.
  now_ += queue[0].Wait();
  queue[0].Failed();
  LoginThrottle::Attempt next = throttle_->Admit(kGuesser, CredentialKind::kBasic);
  EXPECT_EQ(InMs(next.Wait()), 750ms + 500ms);
  EXPECT_EQ(throttle_->Stats().refused, 1u);
}

// The delay goes once the guessing stops for a window; failures spread
// thinner than the limit never start it; nothing of a faded address stays.
TEST_F(Throttle, DelayFadesAfterAQuietWindow) {
  FailQuickly(20);
  EXPECT_EQ(FailAfterTurn(), 250ms);
  now_ += 59s;
  EXPECT_EQ(FailAfterTurn(), 500ms) << "still within the window of the last failure";
  now_ += 60s;
  EXPECT_EQ(throttle_->Admit(kGuesser, CredentialKind::kBasic).Wait(), Clock::duration::zero());
  EXPECT_EQ(throttle_->Stats().addressesDelayed, 0);

  // Ten failures every 70 seconds: never 20 within a window.
  for (int round = 0; round < 5; ++round) {
    FailQuickly(10);
    now_ += 70s;
  }
  now_ += 121s;
  metrics::LoginThrottleStats stats = throttle_->Stats();
  EXPECT_EQ(stats.addressesTracked, 0);
  EXPECT_EQ(throttle_->Addresses(), 0u);
}

// Password-table checks take time: while they are in flight they count as
// failures, so twenty sent at once plus one more cannot all be checked
// before the first answer. The extra one is deferred, and once the ones in
// flight are settled it goes on at once (they passed) or takes a turn
// (they failed).
TEST_F(Throttle, SlowChecksInFlightCountTowardsTheLimit) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "in-flight checks fail" : "in-flight checks pass");
    Make();
    std::vector<LoginThrottle::Attempt> inFlight;
    for (int i = 0; i < 20; ++i) {
      inFlight.push_back(throttle_->Admit(kGuesser, CredentialKind::kLoginTable));
      ASSERT_EQ(inFlight.back().Wait(), Clock::duration::zero());
    }
    LoginThrottle::Attempt extra = throttle_->Admit(kGuesser, CredentialKind::kLoginTable);
    ASSERT_TRUE(extra.Deferred());
    EXPECT_EQ(extra.Wait(), LoginThrottle::kRecheck);
    now_ += extra.Wait();
    extra.Drop();
    extra = throttle_->Admit(kGuesser, CredentialKind::kLoginTable);
    EXPECT_TRUE(extra.Deferred()) << "nothing settled yet";
    for (auto& a : inFlight) failing ? a.Failed() : a.Passed();
    extra.Drop();
    extra = throttle_->Admit(kGuesser, CredentialKind::kLoginTable);
    EXPECT_FALSE(extra.Deferred());
    EXPECT_EQ(InMs(extra.Wait()), failing ? 250ms : 0ms);
    extra.Passed();
    if (!failing) {
      EXPECT_EQ(throttle_->Addresses(), 0u) << "successes leave no record";
    }
    EXPECT_EQ(throttle_->Stats().loginTableFailures, failing ? 20u : 0u);
  }
}

// An attempt dropped unsettled (its request went away before its check)
// gives back its place: it is neither a failure nor a waiter.
TEST_F(Throttle, DroppedAttemptsGiveTheirPlaceBack) {
  Make({.failures = 20, .window = 60s, .maxDelay = 5s, .maxWaiting = 1});
  FailQuickly(20);
  { LoginThrottle::Attempt gone = throttle_->Admit(kGuesser, CredentialKind::kBasic); }
  LoginThrottle::Attempt next = throttle_->Admit(kGuesser, CredentialKind::kBasic);
  EXPECT_FALSE(next.Refused());
  now_ += next.Wait();
  next.Failed();
  EXPECT_EQ(throttle_->Stats().basicFailures, 20u + 1u);
}

// A flood of addresses cannot grow the table past its bound; the least
// recently used records go first, so an address that keeps guessing stays
// delayed.
TEST_F(Throttle, TableIsBoundedAndKeepsTheActiveGuesser) {
  Make({.failures = 3, .window = 60s, .maxDelay = 5s, .maxAddresses = 50});
  FailQuickly(3);
  for (int i = 0; i < 2000; ++i) {
    std::string remote = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1:9";
    LoginThrottle::Attempt a = throttle_->Admit(remote, CredentialKind::kBasic);
    a.Failed();
    if (i % 20 == 0) {
      EXPECT_GT(throttle_->Admit(kGuesser, CredentialKind::kBasic).Wait(), Clock::duration::zero());
    }
    ASSERT_LE(throttle_->Addresses(), 50u);
  }
  EXPECT_EQ(throttle_->Addresses(), 50u);
  EXPECT_EQ(throttle_->Stats().addressesDelayed, 1);
}

// Any of the three numbers at 0 turns the throttle off; failures are still
// counted.
TEST_F(Throttle, ZeroTurnsItOff) {
  for (LoginThrottleSettings off : {LoginThrottleSettings{.failures = 0}, LoginThrottleSettings{.window = 0s},
                                    LoginThrottleSettings{.maxDelay = 0s}}) {
    Make(off);
    FailQuickly(100);
    LoginThrottle::Attempt a = throttle_->Admit(kGuesser, CredentialKind::kLoginTable);
    EXPECT_EQ(a.Wait(), Clock::duration::zero());
    a.Failed();
    EXPECT_EQ(throttle_->Addresses(), 0u);
    EXPECT_EQ(throttle_->Stats().basicFailures, 100u);
    EXPECT_EQ(throttle_->Stats().loginTableFailures, 1u);
  }
}

// One line when an address starts being delayed, naming the address and
// the limit and nothing the client sent; a flood of addresses gets a
// bounded number of lines, the rest counted in the next one.
TEST_F(Throttle, LogsWhenAnAddressStartsBeingDelayed) {
  testing::LogCapture log;
  FailQuickly(20);
  for (int i = 0; i < 5; ++i) FailAfterTurn();
  const std::vector<std::string> once = {"login throttle: delaying attempts from 127.0.0.1 after 20 failed logins in 60 s"};
  EXPECT_EQ(log.Lines(), once);

  Make({.failures = 1, .window = 60s, .maxDelay = 5s});
  for (int i = 0; i < 100; ++i) {
    LoginThrottle::Attempt a =
        throttle_->Admit("[2001:db8:0:" + std::to_string(i + 1) + "::1]:5", CredentialKind::kBasic);
    a.Failed();
  }
  EXPECT_EQ(log.Count("login throttle: delaying attempts from 2001:db8:0:"), 20u);
  now_ += 10s;
  LoginThrottle::Attempt a = throttle_->Admit("[2001:db8:1::1]:5", CredentialKind::kBasic);
  a.Failed();
  EXPECT_TRUE(log.Contains("from 2001:db8:1::/64 after 1 failed logins in 60 s (80 similar lines left out"))
      << log.Lines().back();
}

// What /metrics shows: failures by kind, the delayed and refused attempts,
// the addresses being delayed now and those on record.
TEST_F(Throttle, MetricsShowFailuresDelaysAndAddresses) {
  Make({.failures = 20, .window = 60s, .maxDelay = 5s, .maxWaiting = 1});
  FailQuickly(20);
  LoginThrottle::Attempt table = throttle_->Admit("127.0.0.3:1", CredentialKind::kLoginTable);
  table.Failed();
  LoginThrottle::Attempt waiting = throttle_->Admit(kGuesser, CredentialKind::kBasic);
  LoginThrottle::Attempt refused = throttle_->Admit(kGuesser, CredentialKind::kBasic);
  ASSERT_TRUE(refused.Refused());
  metrics::SetLoginThrottleSource([this] { return throttle_->Stats(); });
  const std::string text = metrics::Scrape();
  metrics::SetLoginThrottleSource({});
  for (const char* line : {"quorvel_login_failures_total{kind=\"login_table\"} 1\n",
                           "quorvel_login_failures_total{kind=\"basic\"} 20\n",
                           "quorvel_login_throttle_delayed_total 1\n", "quorvel_login_throttle_refused_total 1\n",
                           "quorvel_login_throttle_addresses 1\n", "quorvel_login_throttle_tracked_addresses 2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// IPv4 clients count by their address, IPv6 clients by their /64; the port
// never matters.
TEST(ClientKey, AddressesAndPrefixes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1:1", "127.0.0.1:2", true},
      {"127.0.0.1:1", "127.0.0.2:1", false},
      {"[::ffff:127.0.0.1]:1", "127.0.0.1:9", true},
      {"[2001:db8:1:2::1]:1", "[2001:db8:1:2:ffff::9]:2", true},
      {"[2001:db8:1:2::1]:1", "[2001:db8:1:3::1]:1", false},
      {"[fe80::1%eth0]:1", "[fe80::2%eth1]:1", true},
      {"[::1]:1", "127.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    std::optional<ClientKey> a = ClientKeyOf(c.a), b = ClientKeyOf(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(*a == *b, c.same) << c.a << " " << c.b;
  }
  for (const char* bad :
       {"", "localhost:1", "[::1", "1.2.3:4", "256.0.0.1:1", "1.2.3.4.5:1", "1..2.3:4", "unix:/tmp/x"}) {
    EXPECT_FALSE(ClientKeyOf(bad)) << bad;
  }
  EXPECT_EQ(DescribeClientKey(*ClientKeyOf("10.1.2.3:4")), "10.1.2.3");
  EXPECT_EQ(DescribeClientKey(*ClientKeyOf("[2001:db8:1:2:3:4:5:6]:7")), "2001:db8:1:2::/64");
}

}  // namespace
}  // namespace quorvel::service
