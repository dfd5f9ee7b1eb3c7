// Counting every global operator new of veltrane, for grab.allocations. Each
// form counts and hands over to the next definition in the lookup order (the
// C++ library's, or the sanitizer's in the debug build), so allocation itself,
// and every check the sanitizers make of it, stays as it was. operator delete
// is left alone: it pairs with what the next definition allocated.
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

template <class Function, class... Args>
void* counted(Function& next, const char* symbol, Args... args) {
  if (next == nullptr) next = nextDefinition<Function>(symbol);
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
Plain nextNew, nextNewArray;
Quiet nextQuietNew, nextQuietNewArray;
Aligned nextAlignedNew, nextAlignedNewArray;
AlignedQuiet nextAlignedQuietNew, nextAlignedQuietNewArray;
}  // namespace

long heapAllocations() { return newCalls.load(std::memory_order_relaxed); }
long frameworkAllocations() { return QorAllocator::allocations(); }

// The throwing forms pass on what the next definition throws.
void* operator new(std::size_t bytes) { return counted(nextNew, "_Znwm", bytes); }
void* operator new[](std::size_t bytes) { return counted(nextNewArray, "_Znam", bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return counted(nextQuietNew, "_ZnwmRKSt9nothrow_t", bytes, tag);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return counted(nextQuietNewArray, "_ZnamRKSt9nothrow_t", bytes, tag);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return counted(nextAlignedNew, "_ZnwmSt11align_val_t", bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return counted(nextAlignedNewArray, "_ZnamSt11align_val_t", bytes, alignment);
}
void* operator new(std::size_t bytes, std::align_val_t alignment,
                   const std::nothrow_t& tag) noexcept {
  return counted(nextAlignedQuietNew, "_ZnwmSt11align_val_tRKSt9nothrow_t", bytes, alignment, tag);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return counted(nextAlignedQuietNewArray, "_ZnamSt11align_val_tRKSt9nothrow_t", bytes, alignment,
                 tag);
}
