// Status and StatusOr: errors travel as values carrying the text of whoever
// reported them (our own messages, a driver's, the platform's), unchanged.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {

class Status {
 public:
  enum class Code {
    kOk,
    kError,
    // The connection to a database proved unusable before the statement
    // reached the server; the statement may be retried on a fresh connection.
    kConnectionLost,
    // The client's credentials were checked and refused (a wrong password,
    // an unknown user): the client's doing, not the database's.
    kUnauthenticated,
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  static Status ConnectionLost(std::string message) {
    return Status(Code::kConnectionLost, std::move(message));
  }
  static Status Unauthenticated(std::string message) {
    return Status(Code::kUnauthenticated, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// A value or the Status that explains why there is none.
template <typename T>
class StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  StatusOr(Status status) : status_(std::move(status)) { assert(!status_.ok()); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace quorvel
