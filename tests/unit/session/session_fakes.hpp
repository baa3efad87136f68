// Test doubles for the session table: a clock that tests set by hand, random
// sources that replay chosen bytes or draw from a tiny space, and a capture
// of the process log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "session/session.hpp"

namespace quorvel::session::testing {

using namespace std::chrono_literals;

// Stays where it is set. Safe for concurrent use.
class FakeClock final : public Clock {
 public:
  Instant Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void SetMono(std::chrono::nanoseconds mono) {
    std::lock_guard<std::mutex> lock(mu_);
    now_.mono = mono;
  }
  void SetWall(std::chrono::system_clock::time_point wall) {
    std::lock_guard<std::mutex> lock(mu_);
    now_.wall = wall;
  }

 private:
  std::mutex mu_;
  Instant now_;
};

// Hands out the queued bytes in order; running dry fails the test.
class ScriptedRandom final : public RandomSource {
 public:
  void Push(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // Queues the bytes that make `id` from the session-id alphabet.
  void PushId(std::string_view id) {
    std::vector<uint8_t> bytes;
    for (char c : id) bytes.push_back(static_cast<uint8_t>(kSessionIdAlphabet.find(c)));
    Push(bytes);
  }
  void Fill(uint8_t* out, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < size; ++i) {
      if (bytes_.empty()) {
        ADD_FAILURE() << "scripted random source ran dry";
        out[i] = 0;
        continue;
      }
      out[i] = bytes_.front();
      bytes_.pop_front();
      ++consumed_;
    }
  }
  size_t Consumed() {
    std::lock_guard<std::mutex> lock(mu_);
    return consumed_;
  }

 private:
  std::mutex mu_;
  std::deque<uint8_t> bytes_;
  size_t consumed_ = 0;
};

// Every byte is 0 or 1, so ids come from only 4096 candidates ("a"/"b" in
// each place) and fresh draws often hit taken ones.
class NarrowRandom final : public RandomSource {
 public:
  void Fill(uint8_t* out, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(engine_() & 1);
  }

 private:
  std::mutex mu_;
  std::mt19937 engine_{12345};
};

// Sends the process log to a temporary file for the life of the object.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    EXPECT_NE(file_, nullptr);
    previous_ = log::SetFd(fileno(file_));
  }
  ~LogCapture() {
    log::SetFd(previous_);
    std::fclose(file_);
  }
  std::string Text() {
    std::string text;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, offset);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }
  // The messages, without the date and time prefix of each line.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) messages.push_back(line.size() > 20 ? line.substr(20) : line);
    return messages;
  }

 private:
  std::FILE* file_;
  int previous_ = -1;
};

}  // namespace quorvel::session::testing
