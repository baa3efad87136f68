// For client libraries that can only block (ODBC): the driver writes its
// operations as plain blocking calls, and these bases run each on the
// worker pool, resuming the calling task at its home when it is done.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/driver/driver.hpp"
#include "runtime/io.hpp"

namespace quorvel::db::driver {

class BlockingCursor : public Cursor {
 public:
  runtime::Task<StatusOr<bool>> Next() final {
    co_return co_await runtime::Blocking([this] { return NextBlocking(); });
  }
  runtime::Task<Status> Buffer() final {
    co_return co_await runtime::Blocking([this] { return BufferBlocking(); });
  }
  runtime::Task<void> Close() final {
    co_await runtime::Blocking([this] { CloseBlocking(); });
  }
  // Closing such a cursor costs the driver little (a cancel, a free).
  void Abandon() override { CloseBlocking(); }

 protected:
  // As Next, Buffer and Close; a blocking Next also reads the row's values,
  // so that Values() never talks to the database.
  virtual StatusOr<bool> NextBlocking() = 0;
  virtual Status BufferBlocking() = 0;
  virtual void CloseBlocking() = 0;
};

class BlockingConnection : public Connection {
 public:
  runtime::Task<Status> Exec(std::string_view sql) final {
    co_return co_await runtime::Blocking([this, sql] { return ExecBlocking(sql); });
  }
  runtime::Task<StatusOr<std::unique_ptr<Cursor>>> Query(std::string_view sql,
                                                         const std::vector<std::string>& params) final {
    co_return co_await runtime::Blocking([this, sql, &params] { return QueryBlocking(sql, params); });
  }
  runtime::Task<Status> Begin() final {
    co_return co_await runtime::Blocking([this] { return BeginBlocking(); });
  }
  runtime::Task<Status> Commit() final {
    co_return co_await runtime::Blocking([this] { return CommitBlocking(); });
  }
  runtime::Task<Status> Rollback() final {
    co_return co_await runtime::Blocking([this] { return RollbackBlocking(); });
  }
  runtime::Task<bool> MakeReusable() final {
    co_return co_await runtime::Blocking([this] { return MakeReusableBlocking(); });
  }

 protected:
  virtual Status ExecBlocking(std::string_view sql) = 0;
  virtual StatusOr<std::unique_ptr<Cursor>> QueryBlocking(std::string_view sql,
                                                          const std::vector<std::string>& params) = 0;
  virtual Status BeginBlocking() = 0;
  virtual Status CommitBlocking() = 0;
  virtual Status RollbackBlocking() = 0;
  virtual bool MakeReusableBlocking() = 0;
};

class BlockingDriver : public Driver {
 public:
  runtime::Task<StatusOr<std::unique_ptr<Connection>>> Connect() const final {
    co_return co_await runtime::Blocking([this] { return ConnectBlocking(); });
  }

 protected:
  virtual StatusOr<std::unique_ptr<Connection>> ConnectBlocking() const = 0;
};

}  // namespace quorvel::db::driver
