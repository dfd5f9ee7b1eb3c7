#include "Qor/Object.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "Qor/Raise.h"

namespace {
// Blocks handed out by operator new whose object has not been constructed yet.
// Usually zero or one; more while a constructor's arguments allocate too.
thread_local std::vector<void*> pendingBlocks;

unsigned short nextStamp = 1;

long allocationCalls = 0;
long failingCall = 0;

QorTrace::InconsistencyObserver inconsistencyObserver = nullptr;

bool claimPendingBlock(void* self) {
  auto found = std::find(pendingBlocks.begin(), pendingBlocks.end(), self);
  if (found == pendingBlocks.end()) return false;
  pendingBlocks.erase(found);
  return true;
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
  void* block = std::malloc(size);
  if (block == nullptr) QOR_RAISE(QorMessageId("outOfMemoryE", 0));
  pendingBlocks.push_back(block);
  return block;
}

void QorObject::operator delete(void* block) {
  // A constructor that threw never claimed its block.
  claimPendingBlock(block);
  std::free(block);
}

namespace QorAllocatorFault {
void failAt(long n) {
  allocationCalls = 0;
  failingCall = n;
}
long calls() { return allocationCalls; }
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
