#include "Qor/Object.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "Qor/Raise.h"

namespace {
// Blocks handed out by operator new whose object has not been constructed yet:
// usually zero or one, more while a constructor's arguments allocate too. A
// plain array, so that it is still there for operator delete during the
// process's static teardown.
constexpr int maxPendingBlocks = 64;
thread_local void* pendingBlocks[maxPendingBlocks];
thread_local int pendingCount = 0;

unsigned short nextStamp = 1;

long allocationCalls = 0;
long liveBlocks = 0;
long failingCall = 0;

QorTrace::InconsistencyObserver inconsistencyObserver = nullptr;

bool claimPendingBlock(void* self) {
  for (int i = pendingCount - 1; i >= 0; --i) {
    if (pendingBlocks[i] != self) continue;
    pendingBlocks[i] = pendingBlocks[--pendingCount];
    return true;
  }
  return false;
}

unsigned short newStamp() {
  unsigned short stamp = nextStamp++;
  if (nextStamp == 0) nextStamp = 1;
  return stamp;
}
}  // namespace

QorObject::QorObject() : stamp(newStamp()), counted(claimPendingBlock(this)) {}

QorObject::QorObject(const QorObject&) : stamp(newStamp()), counted(claimPendingBlock(this)) {}

QorObject::~QorObject() = default;

CRuntimeClass* QorObject::getRuntimeClass() const { return nullptr; }
void QorObject::serialize(QorArchive&) {}
void QorObject::store(QorFileBuffer&) {}
void QorObject::load(QorFileBuffer&) {}

void QorObject::reference() {
  if (counted) ++count;
}

void QorObject::dereference() {
  if (!counted) return;
  if (--count <= 0) delete this;
}

void* QorObject::operator new(std::size_t size) {
  ++allocationCalls;
  if (failingCall != 0 && allocationCalls == failingCall) {
    failingCall = 0;
    QOR_RAISE(QorMessageId("outOfMemoryE", 0));
  }
  // Allocations nested this deep inside constructor arguments cannot be told
  // from static objects any more.
  if (pendingCount == maxPendingBlocks) QOR_RAISE(QorMessageId("outOfMemoryE", 0));
  void* block = std::malloc(size);
  if (block == nullptr) QOR_RAISE(QorMessageId("outOfMemoryE", 0));
  pendingBlocks[pendingCount++] = block;
  ++liveBlocks;
  return block;
}

void QorObject::operator delete(void* block) {
  // A constructor that threw never claimed its block.
  claimPendingBlock(block);
  if (block != nullptr) --liveBlocks;
  std::free(block);
}

namespace QorAllocatorFault {
void failAt(long n) {
  allocationCalls = 0;
  failingCall = n;
}
long calls() { return allocationCalls; }
long live() { return liveBlocks; }
}  // namespace QorAllocatorFault

void QorTraceSmartPInconsistency(unsigned short& held, unsigned short& actual) {
  if (inconsistencyObserver != nullptr) {
    inconsistencyObserver(held, actual);
    return;
  }
  std::fprintf(stderr, "counted reference to a changed object: stamp %u held, %u found\n",
               static_cast<unsigned>(held), static_cast<unsigned>(actual));
}

namespace QorTrace {
void setInconsistencyObserver(InconsistencyObserver observer) { inconsistencyObserver = observer; }
}  // namespace QorTrace
