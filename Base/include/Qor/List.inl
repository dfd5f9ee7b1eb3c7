// Out-of-class definitions of QorTList<T>; include List.h instead.
#pragma once
#ifndef QOR_LIST_H
#error "include Qor/List.h, not Qor/List.inl"
#endif

#include <limits>

template <class T>
void QorTList<T>::add(T& object) {
  if (isFull()) grow();
  QorLong a = freeHead;
  // Counts the object, or refuses a static one, before any link changes.
  items[a] = object;
  freeHead = next[a];
  if (first == nil()) {
    first = a;
    last = a;
  } else {
    next[last] = a;
    last = a;
  }
  next[last] = nil();
}

template <class T>
void QorTList<T>::remove(T& object) {
  QorLong cur = first;
  QorLong prev = nil();
  while (cur != nil()) {
    // The smart pointer's own comparison, by address only: no stamp is
    // consulted and empty slots compare unequal.
    if (items[cur] == static_cast<const T*>(&object)) {
      // The list's count goes first: this may destroy the object, and
      // nothing below touches it.
      items[cur] = nullptr;
      if (prev != nil()) next[prev] = next[cur];
      if (cur == first) first = next[cur];
      if (cur == last) last = prev;
      next[cur] = freeHead;
      freeHead = cur;
      return;
    }
    prev = cur;
    cur = next[cur];
  }
}

template <class T>
void QorTList<T>::grow() {
  if (capacity() == 0) {
    init(defaultSize());
    return;
  }
  QorLong old = capacity();
  double grown = old * stretchingFactor() + 1.0;
  // Growth must add a slot (the free chain is empty here) and stay a QorLong;
  // tested before the conversion, which could represent neither a count out
  // of range nor a factor that is not a number.
  if (!(grown >= old + 1.0 && grown < 2147483648.0)) QOR_RAISE(QorBaseStrings().msgNegativeSize);
  QorLong fresh = static_cast<QorLong>(grown);
  next.resize(fresh);
  items.resize(fresh);
  next[fresh - 1] = nil();
  for (QorLong i = fresh - 2; i >= old; --i) next[i] = i + 1;
  freeHead = old;
}

template <class T>
void QorTList<T>::init(QorLong n) {
  next.setSize(n);
  items.setSize(n);
  QorLong m = next.size();
  if (m >= 1) {
    next[m - 1] = nil();
    for (QorLong i = m - 2; i >= 0; --i) next[i] = i + 1;
  }
  freeHead = n > 0 ? 0 : nil();
  first = nil();
  last = nil();
}
