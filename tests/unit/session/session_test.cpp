// The session table: making ids, lookup and removal, the sweep of sessions
// older than 24 hours, and records that outlive their table entry.
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session_fakes.hpp"

namespace quorvel::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::NarrowRandom;
using testing::ScriptedRandom;

// An empty id passes as well, because all_of holds for an empty range, so the caller asserts the
// length of 12 before it asks about the alphabet.
bool InAlphabet(const std::string& id) {
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return kSessionIdAlphabet.find(c) != std::string_view::npos; });
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(SessionTableTest, NewSessionsHaveWellFormedIdsAndEmptyRecords) {
  FakeClock clock;
  // A reading other than zero, so that a record whose creation time stayed at zero fails the check
  // in the loop.
  clock.SetMono(5h);
  SessionTable table(clock);
  LogCapture log;
  std::map<std::string, std::shared_ptr<DbSession>> made;
  for (int i = 0; i < 200; ++i) {
    auto [id, record] = table.GetNewSessionID();
    ASSERT_EQ(id.size(), 12u) << id;
    ASSERT_TRUE(InAlphabet(id)) << id;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Db, nullptr);
    EXPECT_EQ(record->Tx, nullptr);
    EXPECT_EQ(record->Rows, nullptr);
    EXPECT_EQ(record->Created.mono, 5h);
    // emplace keeps the first entry when an id comes up again, so a repeated id shows in the size
    // checked below: 200 creations with one repeat would leave 199 entries.
    made.emplace(id, record);
  }
  ASSERT_EQ(made.size(), 200u);
  EXPECT_EQ(table.Size(), 200u);
  std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& [id, record] : made) {
    EXPECT_EQ(table.Lookup(id), record);
    EXPECT_EQ(CountOf(lines, "session created " + id), 1u) << id;
  }
}

TEST(SessionTableTest, TakenCandidateIsDrawnAgain) {
  FakeClock clock;
  ScriptedRandom random;
  SessionTable table(clock, random);
  // The queue holds one candidate at a time here, so the first creation must take exactly these
  // twelve bytes.
  random.PushId("Abc123xyZ789");
  auto [first, firstRecord] = table.GetNewSessionID();
  ASSERT_EQ(first, "Abc123xyZ789");

  // The next two draws hit the taken id; the third is free.
  random.PushId("Abc123xyZ789");
  random.PushId("Abc123xyZ789");
  random.PushId("Abc123xyZ780");
  auto [second, secondRecord] = table.GetNewSessionID();
  EXPECT_EQ(second, "Abc123xyZ780");
  // One draw for the first id and three for the second, at twelve bytes each, make 4 * 12 = 48. A
  // refused candidate is thrown away whole, and nothing is drawn ahead of need.
  EXPECT_EQ(random.Consumed(), 48u);
  EXPECT_NE(secondRecord, firstRecord);
  EXPECT_EQ(table.Lookup(first), firstRecord) << "the taken entry was replaced";
  EXPECT_EQ(table.Size(), 2u);
}

TEST(SessionTableTest, ConcurrentCreationsNeverShareAnId) {
  // The narrow source makes candidates collide all the time, so an id check
  // that is not one step with the store would show up as duplicates here.
  NarrowRandom narrow;
  // Eight threads making 250 ids each take 2000 of the narrow source's 4096 candidates. Nearly
  // half the space is then in use, so draws collide often, yet a free id can still be found.
  // Raising perThread past 512 would ask for more ids than exist.
  struct Case {
    const char* name;
    RandomSource& random;
    int perThread;
  } cases[] = {{"narrow source", narrow, 250}, {"system source", SystemRandom(), 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    SessionTable table(clock, c.random);
    LogCapture log;
    constexpr int kThreads = 8;
    std::vector<std::vector<std::pair<std::string, std::shared_ptr<DbSession>>>> made(kThreads);
    // Holds the threads back until all of them have been started. Without it the early ones could
    // finish their creations before the later ones begin, and little would overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while threads start. Each
      // thread appends to its own made[t], and the outer vector has its full size already, so no
      // lock is needed around the results.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < c.perThread; ++i) made[t].push_back(table.GetNewSessionID());
      });
    }
    go = true;
    // After the joins the vectors can be read here without a lock, since nothing writes to them
    // any more.
    for (auto& thread : threads) thread.join();

    std::set<std::string> ids;
    for (const auto& perThread : made) {
      for (const auto& [id, record] : perThread) {
        EXPECT_TRUE(ids.insert(id).second) << "handed out twice: " << id;
        EXPECT_EQ(table.Lookup(id), record) << id;
      }
    }
    // For the narrow source this is 8 * 250 = 2000. An id handed out twice would make the set
    // smaller than the number of creations.
    EXPECT_EQ(ids.size(), size_t{kThreads} * c.perThread);
    EXPECT_EQ(table.Size(), ids.size());
  }
}

TEST(SessionTableTest, IdsAreCaseSensitive) {
  FakeClock clock;
  ScriptedRandom random;
  SessionTable table(clock, random);
  random.PushId("sessionabcde");
  // Differs from the first id in the case of one letter. If the table took the two for the same id
  // it would draw again, and the scripted source, now empty, would fail the test.
  random.PushId("Sessionabcde");
  auto lower = table.GetNewSessionID();
  auto upper = table.GetNewSessionID();
  ASSERT_EQ(upper.first, "Sessionabcde") << "a case variant counted as taken";
  EXPECT_NE(lower.second, upper.second);
  EXPECT_EQ(table.Lookup("sessionabcde"), lower.second);
  EXPECT_EQ(table.Lookup("Sessionabcde"), upper.second);
  EXPECT_EQ(table.Lookup("SESSIONABCDE"), nullptr);
  // This spelling was never issued, so the call must change nothing. The last check shows that
  // neither this removal nor the next one touched the entry with the capital letter.
  table.Remove("SESSIONABCDE");
  table.Remove("sessionabcde");
  EXPECT_EQ(table.Lookup("sessionabcde"), nullptr);
  EXPECT_EQ(table.Lookup("Sessionabcde"), upper.second);
}

TEST(SessionTableTest, LookupOfUnknownIdsFindsNothing) {
  SessionTable table;
  auto [id, record] = table.GetNewSessionID();
  // Near misses of a real id: empty, one character short, one too long, first character replaced
  // by a blank, last one replaced by a zero byte. The zero byte is appended with a count, so that
  // string keeps its twelve bytes, and a comparison that stopped there would see eleven matching
  // characters.
  for (std::string other : {std::string(), id.substr(0, 11), id + "x", " " + id.substr(1),
                            std::string(id.data(), 11) + std::string(1, '\0')}) {
    EXPECT_EQ(table.Lookup(other), nullptr) << other;
  }
  EXPECT_EQ(table.Lookup(id), record);
}

TEST(SessionTableTest, RemovingIsIdempotent) {
  SessionTable table;
  auto a = table.GetNewSessionID();
  auto b = table.GetNewSessionID();
  auto c = table.GetNewSessionID();
  // Has twelve characters like an issued id, so its length alone does not rule it out.
  table.Remove("neverIssued0");
  table.Remove("");
  EXPECT_EQ(table.Size(), 3u);
  table.Remove(a.first);
  // The second call finds nothing and must not take another entry with it: the size goes from 3 to
  // 2 once.
  table.Remove(a.first);
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_EQ(table.Lookup(a.first), nullptr);
  EXPECT_EQ(table.Lookup(b.first), b.second);
  EXPECT_EQ(table.Lookup(c.first), c.second);
}

TEST(SessionTableTest, RemovedRecordStaysValidForAnOperationHoldingIt) {
  FakeClock clock;
  SessionTable table(clock);
  auto [byLogout, ignored1] = table.GetNewSessionID();
  auto [bySweep, ignored2] = table.GetNewSessionID();
  // Drops the references that creation handed out, so that the use counts checked below cover just
  // the two local pointers and whatever still holds on elsewhere.
  ignored1.reset();
  ignored2.reset();

  // Two operations are running: each looked its record up and holds its lock.
  std::shared_ptr<DbSession> first = table.Lookup(byLogout);
  std::shared_ptr<DbSession> second = table.Lookup(bySweep);
  // This same thread keeps both locks during the removals, so a removal that waited for one would
  // hang the test. The locks are declared after the pointers and are therefore destroyed before
  // the records that contain the mutexes.
  std::unique_lock firstLock(first->mu);
  std::unique_lock secondLock(second->mu);

  // Both removals only take the table lock, so neither waits for them.
  table.Remove(byLogout);
  // Both records were created at reading zero, so this makes the remaining one 25 hours old, past
  // the limit of a day.
  clock.SetMono(25h);
  table.CleanupZombieSeseion();

  EXPECT_EQ(table.Lookup(byLogout), nullptr);
  EXPECT_EQ(table.Lookup(bySweep), nullptr);
  EXPECT_EQ(table.Size(), 0u);
  for (auto* record : {first.get(), second.get()}) {
    EXPECT_EQ(record->Created.mono, 0ns);
    EXPECT_EQ(record->Db, nullptr);
  }
  // Checked at once and without waiting, unlike the swept record: a plain removal leaves no
  // background work holding the record.
  EXPECT_EQ(first.use_count(), 1) << "the table kept a reference";
  // What a swept session holds is released in the background once the
  // operation working on it lets go; that holds the record only until then.
  secondLock.unlock();
  // Polls for at most 200 * 10 ms, about two seconds, and stops as soon as the count falls to 1.
  for (int i = 0; i < 200 && second.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second.use_count(), 1) << "the table kept a reference";
  // The session lock is still the record's own, and a new login goes on.
  firstLock.unlock();
  EXPECT_TRUE(first->mu.try_lock());
  first->mu.unlock();
  EXPECT_EQ(table.GetNewSessionID().first.size(), 12u);
}

TEST(SessionTableTest, SweepRemovesExactlyTheSessionsOlderThanADay) {
  FakeClock clock;
  SessionTable table(clock);
  const auto start = std::chrono::system_clock::now();
  // Far enough on that the greatest age in the table, 999 hours, still gives a creation reading of
  // one hour and not a negative one.
  const std::chrono::nanoseconds sweepAt = 1000h;
  struct Case {
    std::chrono::nanoseconds age;
    bool removed;
  } cases[] = {
      {0ns, false},
      {24h - 1ns, false},
      {24h, false},  // exactly a day stays
      {24h + 1ns, true},
      {25h, true},
      {999h, true},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // Works back from the sweep to the creation reading: an age of 25 hours means a session made
    // at 975 hours.
    clock.SetMono(sweepAt - c.age);
    clock.SetWall(start + (sweepAt - c.age));
    ids.push_back(table.GetNewSessionID().first);
  }

  // The wall clock was set back by a week in the meantime: ages are monotonic.
  clock.SetMono(sweepAt);
  // By the wall clock each session now seems to come from the future, by 169 hours or more, so a
  // sweep that used wall time would remove none of them.
  clock.SetWall(start - 168h);
  LogCapture log;
  table.CleanupZombieSeseion();

  std::vector<std::string> lines = log.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("clean up started ", 0), 0u) << lines[0];
  // 1000 hours are 3,600,000 seconds, written with nine decimals.
  EXPECT_NE(lines[0].find(" m=+3600000.000000000"), std::string::npos) << lines[0];
  size_t removed = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("age " + std::to_string(cases[i].age.count()) + " ns");
    EXPECT_EQ(table.Lookup(ids[i]) == nullptr, cases[i].removed);
    EXPECT_EQ(CountOf(lines, "session delted " + ids[i]), cases[i].removed ? 1u : 0u);
    removed += cases[i].removed;
  }
  // Three of the six ages lie past a day, so the log has four lines, the start line and three
  // removals, and three sessions stay.
  EXPECT_EQ(lines.size(), 1 + removed);
  EXPECT_EQ(table.Size(), ids.size() - removed);
}

TEST(SessionTableTest, SweepWithNothingToRemoveWritesOnlyItsStartLine) {
  FakeClock clock;
  SessionTable table(clock);
  {
    LogCapture log;
    table.CleanupZombieSeseion();  // empty table
    EXPECT_EQ(log.Messages().size(), 1u);
  }
  // Created between the two captures, so the creation lines are not counted with those of the
  // sweep. At 24h these sessions are exactly a day old and stay.
  for (int i = 0; i < 50; ++i) table.GetNewSessionID();
  clock.SetMono(24h);
  LogCapture log;
  table.CleanupZombieSeseion();
  EXPECT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(table.Size(), 50u);
}

TEST(SessionTableTest, SweepVisitsEveryEntryOnceWhileRemoving) {
  // Old and young records spread over the whole table: removing during the
  // walk must neither skip an old one nor touch a young one twice.
  FakeClock clock;
  SessionTable table(clock);
  std::set<std::string> old, young;
  {
    LogCapture creations;  // keeps the test's output short
    for (int i = 0; i < 3000; ++i) {
      // 7919 leaves the remainder 2 when divided by 3, so the product is a multiple of 3 just when
      // i is: 2000 sessions are old and 1000 young, mixed in creation order.
      bool isOld = (i * 7919) % 3 != 0;
      clock.SetMono(isOld ? 0h : 30h);
      (isOld ? old : young).insert(table.GetNewSessionID().first);
    }
  }
  // The old ones, made at 0h, are now 48 hours old, and the young ones, made at 30h, are 18.
  clock.SetMono(48h);
  LogCapture log;
  table.CleanupZombieSeseion();

  std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 1 + old.size());
  std::set<std::string> logged;
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("session delted ", 0), 0u) << lines[i];
    // 15 is the length of the prefix checked above, so what is left is the bare id.
    EXPECT_TRUE(logged.insert(lines[i].substr(15)).second) << "logged twice: " << lines[i];
  }
  EXPECT_EQ(logged, old);
  EXPECT_EQ(table.Size(), young.size());
  for (const auto& id : young) EXPECT_NE(table.Lookup(id), nullptr) << id;
}

TEST(SessionTableTest, SweepStartLineHasTheClockReadingForm) {
  SessionTable table;
  LogCapture log;
  table.CleanupZombieSeseion();
  // The fraction of a second is optional and must not end in a zero: .5 matches and .50 does not.
  // The expression has to match the whole text with its single line feed, so a second log line
  // would fail it too.
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} clean up started )"
      R"(\d{4,}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} [^ \n]+ )"
      R"(m=\+\d+\.\d{9}\n)");
  std::string text = log.Text();
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(SessionTableTest, ConcurrentUseKeepsTheTableConsistent) {
  // Logins, lookups, logouts and sweeps at once; bounded loops.
  FakeClock clock;
  SessionTable table(clock);
  LogCapture log;
  constexpr int kThreads = 4, kRounds = 500;
  std::atomic<size_t> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto [id, record] = table.GetNewSessionID();
        // Held across the table calls below, so a session lock is taken before the table lock
        // here. A table operation that waited for a session lock while holding its own could
        // deadlock against this.
        std::lock_guard sessionLock(record->mu);
        EXPECT_EQ(table.Lookup(id), record);
        // Each thread removes every other session, which leaves 250 of its 500, or 1000 over the
        // four threads.
        if ((i + t) % 2 == 0) {
          table.Remove(id);  // with its session lock held, as Logout does
          EXPECT_EQ(table.Lookup(id), nullptr);
        } else {
          ++kept;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) table.CleanupZombieSeseion();  // nothing is old yet
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.Size(), kept.load());
  // The clock stood still during the run, so one nanosecond past a day makes each kept session old
  // at the same moment.
  clock.SetMono(24h + 1ns);
  table.CleanupZombieSeseion();
  EXPECT_EQ(table.Size(), 0u);
}

TEST(SessionMapTest, ShorthandsWorkOnTheProcessTable) {
  SessionTable& table = sessionMap();
  EXPECT_EQ(&table, &sessionMap());
  // The process table is shared with whatever else runs in this program, so sizes are compared
  // with this starting value and not with zero.
  size_t before = table.Size();
  auto [id, record] = GetNewSessionID();
  EXPECT_EQ(LookupSession(id), record);
  EXPECT_EQ(table.Lookup(id), record);
  EXPECT_EQ(table.Size(), before + 1);
  CleanupZombieSeseion();  // a fresh session survives
  EXPECT_EQ(LookupSession(id), record);
  RemoveSession(id);
  EXPECT_EQ(LookupSession(id), nullptr);
  EXPECT_EQ(table.Size(), before);
}

// The session lock excludes under contention, and may be let go by a thread
// other than the one that took it, which wakes a waiter.
TEST(SessionMutexTest, ExcludesAndMayBeLetGoByAnotherThread) {
  SessionMutex mu;
  // A plain long on purpose: if two threads were ever inside together, increments could be lost
  // and the total would fall short of 4 * 20000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lock(mu);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 80000);

  mu.lock();
  // Asked by the thread that already holds the lock, and must answer false without blocking. With
  // std::mutex this call would be undefined.
  EXPECT_FALSE(mu.try_lock());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    std::lock_guard lock(mu);
    got = true;
  });
  // Gives the waiter time to reach the lock. If it starts late the check below still passes, so a
  // slow machine cannot make this fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load()) << "took a held lock";
  // Unlocking from another thread is undefined for std::mutex, but SessionMutex has to allow it.
  // The join of the waiter would never return if this did not wake it.
  std::thread([&] { mu.unlock(); }).join();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace quorvel::session
