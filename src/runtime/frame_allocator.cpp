// Coroutine frames recycled per thread. A statement runs a handful of
// coroutines (the handler, the database call, the driver's steps), each a
// frame of a few hundred bytes; keeping freed frames on a per-thread list by
// size class spares the allocator's locks and the page faults of fresh
// memory. A frame freed on another thread than the one that made it joins
// that other thread's lists, which is fine: all frames of a class have the
// same size. The lists are short, so a burst leaves little behind.
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "runtime/task.hpp"

namespace quorvel::runtime::detail {
namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 32;     // frames up to 2 KiB are recycled
constexpr std::size_t kKeepPerClass = 64;

struct FrameNode {
  FrameNode* next;
};

struct Cache {
  FrameNode* heads[kClasses] = {};
  std::size_t counts[kClasses] = {};
  bool alive = true;

  ~Cache() {
    alive = false;
    for (FrameNode*& head : heads) {
      while (head) ::operator delete(std::exchange(head, head->next));
    }
  }
};

thread_local Cache cache;

std::size_t ClassOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

// Under AddressSanitizer every frame comes from the allocator, so that a
// frame used after its coroutine ended is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

void* AllocateFrame(std::size_t size) {
  if (!kRecycle) return ::operator new(size);
  std::size_t c = ClassOf(size);
  if (c >= kClasses) return ::operator new(size);
  if (FrameNode* frame = cache.heads[c]) {
    cache.heads[c] = frame->next;
    --cache.counts[c];
    return frame;
  }
  return ::operator new((c + 1) * kGranule);
}

void FreeFrame(void* frame, std::size_t size) noexcept {
  if (!kRecycle) return ::operator delete(frame);
  std::size_t c = ClassOf(size);
  if (c >= kClasses || !cache.alive || cache.counts[c] >= kKeepPerClass) {
    ::operator delete(frame);
    return;
  }
  auto* node = static_cast<FrameNode*>(frame);
  node->next = cache.heads[c];
  cache.heads[c] = node;
  ++cache.counts[c];
}

void ReportEscapedException(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::Print(std::string("internal error: an asynchronous task failed: ") + e.what());
  } catch (...) {
    log::Print("internal error: an asynchronous task failed with an unknown exception");
  }
}

}  // namespace quorvel::runtime::detail
