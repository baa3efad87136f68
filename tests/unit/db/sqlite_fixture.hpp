// Helpers of the database unit tests: a scratch directory for SQLite files,
// and a wrapper around a real driver that counts connections and can make
// them fail the way a lost server or an unreliable driver would, so that the
// handle's pooling rules can be watched from outside. The counters are
// plain integers: the tests drive every task from their own thread
// (runtime::RunSync), and the SQLite driver resumes there.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/driver/driver.hpp"
#include "runtime/task.hpp"

namespace quorvel::db::testing {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/quorvel-db-test-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using driver::Connection;
using driver::Cursor;
using driver::Driver;
using driver::Value;

struct Watch {
  int connects = 0;  // Connect() calls that succeeded
  int live = 0;      // connections not yet destroyed
  // Every connection opened before KillAll() answers each later call with
  // ConnectionLost and reports itself broken; later ones work.
  int generation = 0;
  void KillAll() { ++generation; }
  bool loseFresh = false;       // new connections fail their first statement too
  bool failBuffer = false;      // Cursor::Buffer() fails
  bool failCommit = false;      // Connection::Commit() fails
  std::string unsupportedColumn;  // values of this column come back kUnsupported
};

class WatchedCursor : public Cursor {
 public:
  WatchedCursor(std::unique_ptr<Cursor> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  const std::vector<std::string>& Columns() const override { return inner_->Columns(); }
  runtime::Task<StatusOr<bool>> Next() override { co_return co_await inner_->Next(); }
  Status Values(std::vector<Value>& out) override {
    Status status = inner_->Values(out);
    for (size_t i = 0; status.ok() && i < out.size(); ++i) {
      if (Columns()[i] == watch_->unsupportedColumn) out[i].kind = Value::Kind::kUnsupported;
    }
    return status;
  }
  runtime::Task<Status> Buffer() override {
    if (watch_->failBuffer) co_return Status::Error("buffering failed");
    co_return co_await inner_->Buffer();
  }
  runtime::Task<void> Close() override { co_await inner_->Close(); }
  void Abandon() override { inner_->Abandon(); }

 private:
  std::unique_ptr<Cursor> inner_;
  std::shared_ptr<Watch> watch_;
};

class WatchedConnection : public Connection {
 public:
  WatchedConnection(std::unique_ptr<Connection> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)), generation_(watch_->generation),
        lost_(watch_->loseFresh) {
    ++watch_->live;
  }
  ~WatchedConnection() override { --watch_->live; }

  runtime::Task<Status> Exec(std::string_view sql) override {
    if (Lost()) co_return LostStatus();
    co_return co_await inner_->Exec(sql);
  }
  runtime::Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql,
                                                         const std::vector<std::string>& params) override {
    if (Lost()) co_return LostStatus();
    auto cursor = co_await inner_->Query(sql, params);
    if (!cursor.ok()) co_return cursor.status();
    co_return std::unique_ptr<Cursor>(std::make_unique<WatchedCursor>(std::move(cursor.value()), watch_));
  }
  runtime::Task<Status> Begin() override {
    if (Lost()) co_return LostStatus();
    co_return co_await inner_->Begin();
  }
  runtime::Task<Status> Commit() override {
    if (Lost()) co_return LostStatus();
    if (watch_->failCommit) co_return Status::Error("commit failed");
    co_return co_await inner_->Commit();
  }
  runtime::Task<Status> Rollback() override {
    if (Lost()) co_return LostStatus();
    co_return co_await inner_->Rollback();
  }
  bool Broken() const override { return lost_ || generation_ != watch_->generation || inner_->Broken(); }
  driver::TxState Transaction() const override {
    return Broken() ? driver::TxState::kUnknown : inner_->Transaction();
  }
  runtime::Task<bool> MakeReusable() override {
    if (Broken()) co_return false;
    co_return co_await inner_->MakeReusable();
  }

 private:
  static Status LostStatus() { return Status::ConnectionLost("server closed the connection"); }
  bool Lost() {
    if (generation_ != watch_->generation) lost_ = true;
    return lost_;
  }

  std::unique_ptr<Connection> inner_;
  std::shared_ptr<Watch> watch_;
  int generation_;
  bool lost_;
};

class WatchedDriver : public Driver {
 public:
  WatchedDriver(std::shared_ptr<const Driver> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  runtime::Task<StatusOr<std::unique_ptr<Connection>>> Connect() const override {
    auto conn = co_await inner_->Connect();
    if (!conn.ok()) co_return conn.status();
    ++watch_->connects;
    co_return std::unique_ptr<Connection>(std::make_unique<WatchedConnection>(std::move(conn.value()), watch_));
  }
  std::string Placeholder(int n) const override { return inner_->Placeholder(n); }

 private:
  std::shared_ptr<const Driver> inner_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace quorvel::db::testing
