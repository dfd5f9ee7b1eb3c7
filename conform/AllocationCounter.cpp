// Counting every global operator new of the conformance kit's processes, for
// grab.allocations; linked into the kit's own program and the kit's tests,
// never into veltrane. Each form counts and hands over to the next definition
// in the lookup order (the C++ library's, or the sanitizer's in the debug
// build), so allocation itself, and every check the sanitizers make of it,
// stays as it was. operator delete is left alone: it pairs with what the next
// definition allocated.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "Checks.h"
#include "Qor/Object.h"

namespace {
std::atomic<long> newCalls{0};
// Forms of operator new that call another form (new[] calls new) count once.
thread_local int insideNew = 0;

template <class Function>
Function nextDefinition(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

// The next definition of each form is looked up on the form's first call, as
// a function-local static: initialised once, whichever threads allocate first.
template <class Function, class... Args>
void* counted(Function next, Args... args) {
  struct Depth {
    Depth() {
      if (insideNew++ == 0) newCalls.fetch_add(1, std::memory_order_relaxed);
    }
    ~Depth() { --insideNew; }
  } depth;
  return next(args...);
}

using Plain = void* (*)(std::size_t);
using Quiet = void* (*)(std::size_t, const std::nothrow_t&);
using Aligned = void* (*)(std::size_t, std::align_val_t);
using AlignedQuiet = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&);
}  // namespace

long heapAllocations() { return newCalls.load(std::memory_order_relaxed); }
long frameworkAllocations() { return QorAllocator::allocations(); }

// The throwing forms pass on what the next definition throws.
void* operator new(std::size_t bytes) {
  static const Plain next = nextDefinition<Plain>("_Znwm");
  return counted(next, bytes);
}
void* operator new[](std::size_t bytes) {
  static const Plain next = nextDefinition<Plain>("_Znam");
  return counted(next, bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t& tag) noexcept {
  static const Quiet next = nextDefinition<Quiet>("_ZnwmRKSt9nothrow_t");
  return counted(next, bytes, tag);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  static const Quiet next = nextDefinition<Quiet>("_ZnamRKSt9nothrow_t");
  return counted(next, bytes, tag);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  static const Aligned next = nextDefinition<Aligned>("_ZnwmSt11align_val_t");
  return counted(next, bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  static const Aligned next = nextDefinition<Aligned>("_ZnamSt11align_val_t");
  return counted(next, bytes, alignment);
}
void* operator new(std::size_t bytes, std::align_val_t alignment,
                   const std::nothrow_t& tag) noexcept {
  static const AlignedQuiet next = nextDefinition<AlignedQuiet>("_ZnwmSt11align_val_tRKSt9nothrow_t");
  return counted(next, bytes, alignment, tag);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  static const AlignedQuiet next = nextDefinition<AlignedQuiet>("_ZnamSt11align_val_tRKSt9nothrow_t");
  return counted(next, bytes, alignment, tag);
}
