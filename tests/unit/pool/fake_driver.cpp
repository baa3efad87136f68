// The fake driver.
#include "unit/pool/fake_driver.hpp"

#include <cstdlib>

#include "runtime/io.hpp"

namespace quorvel::testing {
namespace {

using db::driver::Connection;
using db::driver::Cursor;
using db::driver::TxState;
using db::driver::Value;
using runtime::Task;

// Without a space find gives npos and substr takes the whole text: "BEGIN" stays "BEGIN", while
// "SLEEP 50" gives "SLEEP".
std::string Word(std::string_view sql) { return std::string(sql.substr(0, sql.find(' '))); }
// "ROWS 3" gives 3. No argument, or one that is not a number, gives 0. The copy into a string is
// there because atoi needs a terminating null, which a string_view does not promise.
int Number(std::string_view sql) {
  size_t space = sql.find(' ');
  return space == std::string_view::npos ? 0 : std::atoi(std::string(sql.substr(space + 1)).c_str());
}

class FakeCursor final : public Cursor {
 public:
  explicit FakeCursor(int rows) : rows_(rows) {}
  const std::vector<std::string>& Columns() const override { return columns_; }
  // With rows_ = 2, two calls return true and leave "1" and "2" in text_; the third closes the
  // cursor and returns false. Close() and Abandon() end it early through the same flag.
  Task<StatusOr<bool>> Next() override {
    if (closed_ || row_ >= rows_) {
      closed_ = true;
      co_return false;
    }
    ++row_;
    text_ = std::to_string(row_);
    co_return true;
  }
  // Replaces whatever the caller's vector held with one text value, the row that the last
  // successful Next() reached.
  Status Values(std::vector<Value>& out) override {
    out.assign(1, Value{});
    out[0].kind = Value::Kind::kText;
    out[0].text = text_;
    return Status::Ok();
  }
  Task<Status> Buffer() override { co_return Status::Ok(); }
  Task<void> Close() override {
    closed_ = true;
    co_return;
  }
  void Abandon() override { closed_ = true; }

 private:
  std::vector<std::string> columns_{"N"};
  int rows_;
  int row_ = 0;
  bool closed_ = false;
  std::string text_;
};

class FakeConnection final : public Connection {
 public:
  // Remembers the generation at opening, which Dead() later compares. It is read through world_
  // because the parameter has been moved from by then; this relies on world_ being declared before
  // generation_.
  FakeConnection(std::shared_ptr<FakeWorld> world, int id)
      : world_(std::move(world)), id_(id), generation_(world_->generation.load()) {
    ++world_->alive;
  }
  ~FakeConnection() override { --world_->alive; }

  Task<Status> Exec(std::string_view sql) override {
    // The coroutine keeps its own copy, so the caller's buffer no longer matters once Run
    // suspends, as it does for SLEEP.
    std::string text(sql);
    Status st = co_await Run(text);
    co_return st;
  }
  Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql, const std::vector<std::string>&) override {
    std::string text(sql);
    // ROWS is handled here because Run returns only a status. Like Run, it checks Dead() before
    // recording, so the log never shows a statement for a connection lost to a restart.
    if (Word(text) == "ROWS") {
      if (Dead()) co_return Status::ConnectionLost("the server closed the connection");
      world_->Record(id_, text);
      co_return std::unique_ptr<Cursor>(std::make_unique<FakeCursor>(Number(text)));
    }
    Status st = co_await Run(text);
    if (!st.ok()) co_return st;
    co_return std::unique_ptr<Cursor>(std::make_unique<FakeCursor>(0));
  }
  Task<Status> Begin() override {
    Status st = co_await Run("BEGIN");
    co_return st;
  }
  Task<Status> Commit() override {
    Status st = co_await Run("COMMIT");
    co_return st;
  }
  Task<Status> Rollback() override {
    Status st = co_await Run("ROLLBACK");
    co_return st;
  }
  bool Broken() const override { return broken_; }
  TxState Transaction() const override { return tx_; }
  // An open transaction and a changed setting together still count as one cleanup and one RESET in
  // the log. After SET, cleanedUp rises by 1; after a plain SELECT it stays as it was.
  Task<bool> MakeReusable() override {
    ++world_->madeReusable;
    if (broken_) co_return false;
    if (tx_ != TxState::kNone || dirty_) {
      ++world_->cleanedUp;
      world_->Record(id_, "RESET");
      tx_ = TxState::kNone;
      dirty_ = false;
    }
    co_return true;
  }

 private:
  // The database restarted since this connection opened: found closed
  // before anything is sent, as a driver finds it.
  bool Dead() {
    // Restart() raises the world's generation, so a connection opened at 0 finds 1 and stays dead
    // from then on.
    if (generation_ == world_->generation.load()) return false;
    broken_ = true;
    return true;
  }

  Task<Status> Run(std::string sql) {
    if (Dead()) co_return Status::ConnectionLost("the server closed the connection");
    // Recorded before the outcome is known, so failing statements appear in the log too; BREAK
    // therefore counts as sent once.
    world_->Record(id_, sql);
    if (broken_) co_return Status::Error("the connection is broken");
    std::string word = Word(sql);
    if (word == "BEGIN") {
      tx_ = TxState::kOpen;
    } else if (word == "COMMIT" || word == "ROLLBACK") {
      tx_ = TxState::kNone;
    } else if (word == "SET") {
      dirty_ = true;
    } else if (word == "SLEEP") {
      co_await runtime::Sleep(std::chrono::milliseconds(Number(sql)));
    } else if (word == "FAIL") {
      co_return Status::Error("failed as asked");
    } else if (word == "DEADLOCK") {
      // The state changes before the error is returned, so a caller that then asks Transaction()
      // learns that the database ended it. FAIL leaves tx_ alone.
      tx_ = TxState::kNone;
      co_return Status::Error("deadlock detected; this transaction was chosen as the victim");
    } else if (word == "BREAK") {
      broken_ = true;
      co_return Status::Error("the connection broke");
    }
    co_return Status::Ok();
  }

  std::shared_ptr<FakeWorld> world_;
  int id_;
  int generation_;
  TxState tx_ = TxState::kNone;
  bool dirty_ = false;
  bool broken_ = false;
};

class FakeDriver final : public db::driver::Driver {
 public:
  FakeDriver(std::shared_ptr<FakeWorld> world, std::chrono::milliseconds delay)
      : world_(std::move(world)), delay_(delay) {}
  // A refused connection raises connectAttempts but not connects, so ids number the successful
  // ones from 1, as in the log entry "1:BEGIN".
  Task<StatusOr<std::unique_ptr<Connection>>> Connect() const override {
    if (delay_.count() > 0) co_await runtime::Sleep(delay_);
    ++world_->connectAttempts;
    if (world_->down) co_return Status::Error("connection refused");
    int id = ++world_->connects;
    co_return std::unique_ptr<Connection>(std::make_unique<FakeConnection>(world_, id));
  }
  std::string Placeholder(int) const override { return "?"; }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::chrono::milliseconds delay_;
};

}  // namespace

std::shared_ptr<const db::driver::Driver> MakeFakeDriver(std::shared_ptr<FakeWorld> world,
                                                         std::chrono::milliseconds connectDelay) {
  return std::make_shared<FakeDriver>(std::move(world), connectDelay);
}

}  // namespace quorvel::testing
