// QorBuffer<T>: exactly size() elements of T, owned or adopted, with an index
// check on every element access. A reference-counted framework object.
//
//   QorBuffer<unsigned char> frame;
//   frame.setSize(640 * 480);      // owned, uninitialised bytes
//   frame[0] = 255;                // checked: raises "indexOutOfRangeE" outside
//   QorBuffer<unsigned short> samples(
//       reinterpret_cast<unsigned short*>(frame.data()), frame.size() / 2);  // adopted view
//
// Contracts:
// - Owned storage holds exactly size() elements; it is obtained with the array
//   new and freed with the array delete. A count of 0 has no storage.
// - Adopted storage is never freed by the buffer; the caller keeps it valid.
// - setSize(n) and resize(n) keep the first min(old, n) elements; a negative n
//   raises "negativeSizeE" and changes nothing. An unchanged count changes
//   nothing, also for adopted storage.
// - New storage is obtained before anything changes, so a failing allocation
//   leaves the buffer as it was.
#pragma once
#define QOR_BUFFER_H

#include "Qor/Object.h"
#include "Qor/Raise.h"

template <class T>
class QorBuffer : public QorObject {
public:
  QorBuffer() : count(0), storage(nullptr), foreign(0) {}
  // Adopts `block` of n elements.
  QorBuffer(T* block, QorLong n);
  QorBuffer(const QorBuffer&) = delete;
  ~QorBuffer() override;

  QorLong size() const { return count; }
  T* data() const { return storage; }
  // Non-zero while the storage is adopted.
  int isForeign() const { return foreign; }

  T& operator[](QorLong i) const {
    if (i < 0 || i >= count) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
    return storage[i];
  }

  void setSize(QorLong n);
  void resize(QorLong n);
  void adopt(T* block, QorLong n);
  void operator=(const QorBuffer& other);

private:
  static T* allocateStorage(QorLong n);
  static void freeStorage(T* block);

  QorLong count;
  T* storage;
  int foreign;
};

#include "Qor/Buffer.inl"
