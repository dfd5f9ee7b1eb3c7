#include "Qor/Object.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "Qor/Raise.h"
#ifdef QOR_TESTING_HOOKS
#include "Qor/Testing.h"
#endif

namespace {
// The blocks handed out by operator new and not yet given back, by start
// address, with their sizes. Built on first use and never destroyed, so that
// it is still there for operator delete during the process's static teardown.
struct LiveBlocks {
  std::mutex lock;
  std::map<std::uintptr_t, std::size_t> sizes;
};

LiveBlocks& liveBlocks() {
  static LiveBlocks* blocks = new LiveBlocks;
  return *blocks;
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

std::atomic<unsigned short> nextStamp{1};

std::atomic<long> allocationCalls{0};
#ifdef QOR_TESTING_HOOKS
std::atomic<long> failFrom{0};     // allocationCalls at the last failAt
std::atomic<long> failingCall{0};  // the call that fails, or 0

QorTrace::InconsistencyObserver inconsistencyObserver = nullptr;
#endif

// Never 0, which an empty counted reference holds.
unsigned short newStamp() {
  unsigned short stamp;
  do {
    stamp = nextStamp.fetch_add(1, std::memory_order_relaxed);
  } while (stamp == 0);
  return stamp;
}
}  // namespace

QorObject::QorObject() : stamp(newStamp()) {}

QorObject::QorObject(const QorObject&) : stamp(newStamp()) {}

QorObject::~QorObject() = default;

CRuntimeClass* QorObject::getRuntimeClass() const { return nullptr; }
void QorObject::serialize(QorArchive&) {}
void QorObject::store(QorFileBuffer&) {}
void QorObject::load(QorFileBuffer&) {}

bool QorObject::isCounted() const {
  signed char known = counting.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  // Where the whole object starts, whichever base this part is: a member's
  // whole object is the member itself, so it never starts the block it lies in.
  const std::uintptr_t self = address(this);
  const std::uintptr_t whole = address(dynamic_cast<const void*>(this));
  LiveBlocks& blocks = liveBlocks();
  std::lock_guard<std::mutex> hold(blocks.lock);
  auto block = blocks.sizes.upper_bound(self);
  const bool inside = block != blocks.sizes.begin() &&
                      (--block, self - block->first < block->second);
  if (inside && block->first == whole) {
    counting.store(1, std::memory_order_relaxed);
    return true;
  }
  // Inside a block but not its object: a member, or a base whose constructor
  // asks before its most derived class is built. Only the first is for good,
  // so the answer is not kept.
  if (!inside) counting.store(0, std::memory_order_relaxed);
  return false;
}

void QorObject::reference() {
  if (isCounted()) ++count;
}

void QorObject::dereference() {
  if (!isCounted()) return;
  if (--count <= 0) delete this;
}

void* QorObject::operator new(std::size_t size) {
#ifdef QOR_TESTING_HOOKS
  const long call = ++allocationCalls;
  if (failingCall != 0 && call == failingCall) {
    failingCall = 0;
    QOR_RAISE(QorMessageId("outOfMemoryE", 0));
  }
#else
  allocationCalls.fetch_add(1, std::memory_order_relaxed);
#endif
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) QOR_RAISE(QorMessageId("outOfMemoryE", 0));
  try {
    LiveBlocks& blocks = liveBlocks();
    std::lock_guard<std::mutex> hold(blocks.lock);
    blocks.sizes.emplace(address(block), size);
  } catch (const std::bad_alloc&) {
    std::free(block);
    QOR_RAISE(QorMessageId("outOfMemoryE", 0));
  }
  return block;
}

void QorObject::operator delete(void* block) {
  if (block == nullptr) return;
  {
    LiveBlocks& blocks = liveBlocks();
    std::lock_guard<std::mutex> hold(blocks.lock);
    blocks.sizes.erase(address(block));
  }
  std::free(block);
}

namespace QorAllocator {
long allocations() { return allocationCalls.load(std::memory_order_relaxed); }
long live() {
  LiveBlocks& blocks = liveBlocks();
  std::lock_guard<std::mutex> hold(blocks.lock);
  return static_cast<long>(blocks.sizes.size());
}
}  // namespace QorAllocator

void QorTraceSmartPInconsistency(unsigned short& held, unsigned short& actual) {
#ifdef QOR_TESTING_HOOKS
  if (inconsistencyObserver != nullptr) {
    inconsistencyObserver(held, actual);
    return;
  }
#endif
  std::fprintf(stderr, "counted reference to a changed object: stamp %u held, %u found\n",
               static_cast<unsigned>(held), static_cast<unsigned>(actual));
}

#ifdef QOR_TESTING_HOOKS
namespace QorAllocatorFault {
void failAt(long n) {
  failFrom = allocationCalls.load();
  failingCall = n > 0 ? failFrom + n : 0;
}
long calls() { return allocationCalls - failFrom; }
long live() { return QorAllocator::live(); }
}  // namespace QorAllocatorFault

namespace QorTrace {
void setInconsistencyObserver(InconsistencyObserver observer) { inconsistencyObserver = observer; }
}  // namespace QorTrace
#endif
