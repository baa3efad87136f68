// A driver without a database, for the rules of the connection pool and the
// handle: statements are words that change the connection's state the way a
// database would ("BEGIN", "COMMIT", "DEADLOCK" ...), and every connection
// reports what was done to it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/driver/driver.hpp"

namespace quorvel::testing {

// What the connections of one FakeDriver have seen, and the database's
// state: `down` makes new connections fail; Restart() makes every
// connection open so far dead, as a database restart or failover would
// (its next statement finds it closed before sending anything).
struct FakeWorld {
  std::atomic<int> connects{0};
  std::atomic<int> connectAttempts{0};
  std::atomic<bool> down{false};
  std::atomic<int> generation{0};
  std::atomic<int> alive{0};
  std::atomic<int> madeReusable{0};  // MakeReusable calls
  std::atomic<int> cleanedUp{0};     // of those, ones that had to roll back or reset
  std::mutex mu;
  std::vector<std::string> log;      // "<connection id>:<statement>"

  void Record(int id, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::to_string(id) + ":" + what);
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
  // How many times `sql` was sent, on any connection.
  size_t Sent(const std::string& sql) {
    size_t n = 0;
    for (const std::string& line : Log()) n += line.substr(line.find(':') + 1) == sql;
    return n;
  }
  void Restart() { ++generation; }
};

// Statements:
//   BEGIN, COMMIT, ROLLBACK      as a database runs them
//   SET                          changes a session setting (the connection is then "dirty")
//   SLEEP <ms>                   waits that long at the task's home
//   FAIL                         fails; the transaction, if any, goes on
//   DEADLOCK                     fails and ends the transaction, as a deadlock victim's
//   BREAK                        fails and breaks the connection (lost while it ran: it may have run)
//   ROWS <n>                     (Query) a cursor of n rows of one column N = 1..n
//   anything else                succeeds
std::shared_ptr<const db::driver::Driver> MakeFakeDriver(std::shared_ptr<FakeWorld> world,
                                                         std::chrono::milliseconds connectDelay = {});

}  // namespace quorvel::testing
