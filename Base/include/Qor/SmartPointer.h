// QorTSmartP<T>: a counted reference to a framework object that also keeps the
// object's stamp as it was when bound, and refuses to use an object whose stamp
// has changed since.
//
//   QorTSmartP<QorBuffer<unsigned char>> frame;
//   frame = new QorBuffer<unsigned char>;   // counted once
//   frame->setSize(640 * 480);              // checked use
//   frame = 0;                              // count given back: destroyed
//
// Contracts:
// - Binding a static object (isStatic() non-zero) from a plain pointer raises
//   "staticObjectE"; a refused assignment leaves the smart pointer as it was.
// - get(), the conversion to T* and operator-> raise "nullReferenceE" when
//   empty and "stampMismatchE" when the stamp differs.
// - Letting go of an object whose stamp differs reports the mismatch through
//   QorTraceSmartPInconsistency and leaves the object alone (its count is then
//   never given back by this smart pointer).
// - Every assignment counts the new object before it gives the old one back;
//   copy assignment reads the other smart pointer first, so the other may live
//   inside the object let go (`cur = cur->next`). Assigning the object already
//   bound changes nothing and takes no count.
#pragma once
#define QOR_SMARTPOINTER_H

#include <cstddef>

#include "Qor/Object.h"
#include "Qor/Raise.h"

// An always-null holder, the way to an empty smart pointer from the integer 0:
//   QorTSmartP<QorErrorHandler> none(QorTNullP<QorErrorHandler>(0));
template <class T>
class QorTNullP {
public:
  // Only 0 is taken; any other value raises.
  QorTNullP(int value) : pointer(nullptr) {
    if (value != 0) QOR_RAISE(QorMessageId("", 0));
  }
  // Always null.
  operator T*() const { return pointer; }

  T* pointer;  // null
};

// A counted, stamp-checked reference to a framework object (the contracts
// are at the top of this file).
template <class T>
class QorTSmartP {
public:
  // Empty, or bound to `object` (counted once more; null: empty).
  QorTSmartP() : pointer(nullptr), stampCopy(0) {}
  QorTSmartP(T* object);
  // Copies the other's pointer and stamp copy as they are, without checks.
  QorTSmartP(const QorTSmartP& other);
  ~QorTSmartP() { release(); }

  // Binds another object (null: empty), counting it before the old one's
  // count is given back.
  void operator=(T* object);
  void operator=(T& object) { *this = &object; }
  void operator=(const QorTSmartP& other);

  // The object, checked: "nullReferenceE" when empty, "stampMismatchE" when
  // the object is gone.
  T* get() const;
  operator T*() const { return get(); }
  T* operator->() const;

  // Addresses only; the stamp is not consulted. The plain-pointer overloads
  // keep a comparison from going through the checked conversion to T*; the
  // integer one takes the literal 0 (`handle != 0`) and the nullptr_t one
  // `handle != nullptr`, both tests for empty.
  int operator==(const T* p) const { return pointer == p ? 1 : 0; }
  int operator==(T* p) const { return pointer == p ? 1 : 0; }
  int operator==(int zero) const { return (zero == 0 && pointer == nullptr) ? 1 : 0; }
  int operator!=(const T* p) const { return pointer == p ? 0 : 1; }
  int operator!=(T* p) const { return pointer == p ? 0 : 1; }
  int operator!=(int zero) const { return (zero == 0 && pointer == nullptr) ? 0 : 1; }
  int operator==(std::nullptr_t) const { return pointer == nullptr ? 1 : 0; }
  int operator!=(std::nullptr_t) const { return pointer == nullptr ? 0 : 1; }

private:
  void release();
  // Binds `object` with `stamp` as its stamp copy (counting it), then lets the
  // old object go.
  void rebind(T* object, unsigned short stamp);

  T* pointer;
  unsigned short stampCopy;
};

#include "Qor/SmartPointer.inl"
