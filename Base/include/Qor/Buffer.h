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
// - Owned storage holds exactly size() elements, 64-byte aligned; it is
//   obtained with the array new and freed with the array delete (their aligned
//   forms). A count of 0 has no storage.
// - Adopted storage is never freed by the buffer; the caller keeps it valid.
//   Storage the buffer obtains itself is its own, also after adopting a null
//   block: it is freed when replaced or destroyed.
// - Assignment from a buffer whose elements lie in this buffer's own storage
//   (a view adopting part of it: `frame = firstHalf`) copies those elements
//   out before the storage is written or replaced.
// - setSize(n) and resize(n) keep the first min(old, n) elements; a negative n
//   raises "negativeSizeE" and changes nothing. An unchanged count changes
//   nothing, also for adopted storage.
// - New storage is obtained before anything changes, so a failing allocation
//   leaves the buffer as it was.
#pragma once
#define QOR_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

#include "Qor/Archive.h"
#include "Qor/Object.h"
#include "Qor/Raise.h"
#include "Qor/RuntimeClassSet.h"

// Exactly size() elements of T, owned or adopted, every access checked (the
// contracts are at the top of this file).
template <class T>
class QorBuffer : public QorObject {
public:
  QorBuffer() : count(0), storage(nullptr), foreign(0) {}
  // Adopts `block` of n elements.
  QorBuffer(T* block, QorLong n);
  QorBuffer(const QorBuffer&) = delete;
  ~QorBuffer() override;

  // The element count and the first element (null without storage): for
  // block copies, which no index check guards.
  QorLong size() const { return count; }
  T* data() const { return storage; }
  // Non-zero while the storage is adopted.
  int isForeign() const { return foreign; }

  // Element i; "indexOutOfRangeE" unless 0 <= i < size().
  T& operator[](QorLong i) const {
    if (i < 0 || i >= count) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
    return storage[i];
  }

  // n elements in owned storage, keeping the first min(old, n); the others
  // are as the array new leaves them.
  void setSize(QorLong n);
  void resize(QorLong n);
  // Uses `block` of n elements from now on, without owning it; owned storage
  // is freed.
  void adopt(T* block, QorLong n);
  // A copy of other's elements in this buffer's own storage (also when other
  // is a view of it).
  void operator=(const QorBuffer& other);

  // Owned storage starts on a 64-byte boundary, where block copies into it
  // run at full speed. Its block is given back with the aligned array
  // operator delete, given this alignment.
  static constexpr std::align_val_t storageAlignment{alignof(T) > 64 ? alignof(T) : 64};

private:
  // Whether `other`'s elements lie (in part) in this buffer's storage.
  bool overlapsStorage(const QorBuffer& other) const;
  // operator= from such a view of this buffer's own storage.
  void assignFromOwnStorage(const QorBuffer& other);
  static T* allocateStorage(QorLong n);
  // `block` of n elements, as allocateStorage gave it.
  static void freeStorage(T* block, QorLong n);

  QorLong count;
  T* storage;
  int foreign;
};

// QorSerialBuffer<T>: a QorBuffer<T> that writes itself to and reads itself
// from a QorArchive, and reports its framework runtime class. T is QorLong,
// int, float or double.
//
//   QorSerialBuffer<QorLong> bounds;
//   bounds.setSize(2);
//   bounds[0] = 7;
//   bounds[1] = -1;
//   archive << bounds;         // 02 00 00 00  07 00 00 00  FF FF FF FF
//
// Layout, the same in both directions: the element count as a 32-bit long,
// then every element in order, each in its archive encoding.
//
// Contracts when loading:
// - A negative count raises "negativeSizeE" before any element is read.
// - A count that needs more bytes than the archive is known to hold raises
//   "endOfArchiveE" before the buffer is sized.
// - From an archive that cannot know its remainder (a pipe), the elements are
//   read before the buffer is sized, see qorLoadElements: data that ends early
//   raises "endOfArchiveE", and a count however large takes memory only as
//   its elements arrive.
// After any of these refusals the buffer keeps its former count and contents.
// Other errors while elements are read from an archive of known remainder (a
// file that shrank, a read error) pass through; elements read before stay. An
// allocation failure anywhere in loading raises "outOfMemoryE".
template <class T>
class QorSerialBuffer : public QorBuffer<T> {
public:
  QorSerialBuffer() = default;
  ~QorSerialBuffer() override = default;

  // The registry's class for this instantiation, found by the run-time type
  // name of its prototype: a class derived from this one without a
  // getRuntimeClass of its own reports this instantiation's class.
  CRuntimeClass* getRuntimeClass() const override;
  void serialize(QorArchive& archive) override;

  // Copies `other`'s elements with the buffer's assignment.
  void operator=(const QorBuffer<T>& other) { QorBuffer<T>::operator=(other); }

  // One static instance per instantiation, built on first use and destroyed at
  // unload.
  static QorSerialBuffer& prototype();
  static const char* typeName();
};

// Loading `count` (> 0) values of T from a loading archive into a container:
// `shape()` sizes the container for them and returns its storage.
//
//   qorLoadElements<double>(archive, n, [&] { buffer.setSize(n); return buffer.data(); });
//
// Where the archive knows its remainder (memory, a regular file), a count it
// cannot hold raises "endOfArchiveE" before shape() is called, and the values
// are then read straight into the storage. Where it does not (a pipe, a
// device), the values are read first, in chunks of qorLoadChunkBytes obtained
// one at a time as the data arrives, so that what is taken never exceeds the
// bytes received plus one chunk; shape() is called, and the chunks copied in,
// once all of them are there. A stream that ends early raises "endOfArchiveE"
// with the container untouched.
template <class T, class Shape>
void qorLoadElements(QorArchive& archive, QorLong count, Shape shape);

inline constexpr std::size_t qorLoadChunkBytes = 64 * 1024;

// Runs `load`; an allocation failure on the way raises "outOfMemoryE", the
// framework's own refusal, instead of escaping as std::bad_alloc.
template <class Load>
void qorLoadOrRefuse(Load load);

#include "Qor/Buffer.inl"
