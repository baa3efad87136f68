// Helpers of the database unit tests: a scratch directory for SQLite files,
// and a wrapper around a real driver that counts connections and can make
// them fail the way a lost server or an unreliable driver would, so that the
// handle's pooling rules can be watched from outside.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/driver/driver.hpp"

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
  StatusOr<bool> Next() override { return inner_->Next(); }
  Status Values(std::vector<Value>& out) override {
    Status status = inner_->Values(out);
    for (size_t i = 0; status.ok() && i < out.size(); ++i) {
      if (Columns()[i] == watch_->unsupportedColumn) out[i].kind = Value::Kind::kUnsupported;
    }
    return status;
  }
  Status Buffer() override {
    if (watch_->failBuffer) return Status::Error("buffering failed");
    return inner_->Buffer();
  }
  void Close() override { inner_->Close(); }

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

  Status Exec(std::string_view sql) override {
    if (Lost()) return Status::ConnectionLost("server closed the connection");
    return inner_->Exec(sql);
  }
  StatusOr<std::unique_ptr<Cursor>> Query(std::string_view sql,
                                          const std::vector<std::string>& params) override {
    if (Lost()) return Status::ConnectionLost("server closed the connection");
    auto cursor = inner_->Query(sql, params);
    if (!cursor.ok()) return cursor.status();
    return std::unique_ptr<Cursor>(std::make_unique<WatchedCursor>(std::move(cursor.value()), watch_));
  }
  Status Begin() override {
    if (Lost()) return Status::ConnectionLost("server closed the connection");
    return inner_->Begin();
  }
  Status Commit() override {
    if (Lost()) return Status::ConnectionLost("server closed the connection");
    if (watch_->failCommit) return Status::Error("commit failed");
    return inner_->Commit();
  }
  Status Rollback() override {
    if (Lost()) return Status::ConnectionLost("server closed the connection");
    return inner_->Rollback();
  }
  bool Broken() const override { return lost_ || generation_ != watch_->generation || inner_->Broken(); }

 private:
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
  StatusOr<std::unique_ptr<Connection>> Connect() const override {
    auto conn = inner_->Connect();
    if (!conn.ok()) return conn.status();
    ++watch_->connects;
    return std::unique_ptr<Connection>(std::make_unique<WatchedConnection>(std::move(conn.value()), watch_));
  }
  std::string Placeholder(int n) const override { return inner_->Placeholder(n); }

 private:
  std::shared_ptr<const Driver> inner_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace quorvel::db::testing
