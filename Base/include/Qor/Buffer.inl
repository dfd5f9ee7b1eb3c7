// Out-of-class definitions of QorBuffer<T>; include Buffer.h instead.
#pragma once
#ifndef QOR_BUFFER_H
#error "include Qor/Buffer.h, not Qor/Buffer.inl"
#endif

#include <algorithm>

// The elements are made and unmade as `new T[n]` and `delete[]` would:
// default-initialised (number types keep no value), destroyed last one first.
template <class T>
T* QorBuffer<T>::allocateStorage(QorLong n) {
  if (n == 0) return nullptr;
  T* block = static_cast<T*>(
      ::operator new[](sizeof(T) * static_cast<std::size_t>(n), storageAlignment));
  try {
    std::uninitialized_default_construct_n(block, n);
  } catch (...) {
    ::operator delete[](block, storageAlignment);
    throw;
  }
  return block;
}

template <class T>
void QorBuffer<T>::freeStorage(T* block, QorLong n) {
  for (QorLong i = n - 1; i >= 0; --i) std::destroy_at(block + i);
  ::operator delete[](block, storageAlignment);
}

template <class T>
QorBuffer<T>::QorBuffer(T* block, QorLong n) : count(0), storage(nullptr), foreign(0) {
  adopt(block, n);
}

template <class T>
QorBuffer<T>::~QorBuffer() {
  if (storage != nullptr && foreign == 0) freeStorage(storage, count);
}

template <class T>
void QorBuffer<T>::setSize(QorLong n) {
  if (storage != nullptr && n == count) return;
  if (n < 0) QOR_RAISE(QorBaseStrings().msgNegativeSize);
  if (storage != nullptr) {
    resize(n);
    return;
  }
  // Storage the buffer obtains is its own, whatever flag an adopted null block
  // (a view of an empty frame) left standing.
  if (n != 0) {
    storage = allocateStorage(n);
    foreign = 0;
  }
  count = n;
}

template <class T>
void QorBuffer<T>::resize(QorLong n) {
  if (n == count) return;
  if (n < 0) QOR_RAISE(QorBaseStrings().msgNegativeSize);
  T* fresh = allocateStorage(n);
  // From the highest kept index down: for counted references every kept object
  // gains its count in the new storage before the old storage lets go of it.
  QorLong kept = count < n ? count : n;
  for (QorLong i = kept - 1; i >= 0; --i) fresh[i] = storage[i];
  if (foreign == 0 && storage != nullptr) freeStorage(storage, count);
  storage = fresh;
  foreign = 0;
  count = n;
}

template <class T>
void QorBuffer<T>::adopt(T* block, QorLong n) {
  if (n < 0) QOR_RAISE(QorBaseStrings().msgNegativeSize);
  if (storage != nullptr && foreign == 0) freeStorage(storage, count);
  storage = block;
  count = n;
  foreign = 1;
}

template <class T>
void QorBuffer<T>::operator=(const QorBuffer& other) {
  if (&other == this) return;
  // A view of exactly this storage needs nothing copied out.
  const bool sameElements = other.storage == storage && other.count == count;
  if (!sameElements && overlapsStorage(other)) {
    assignFromOwnStorage(other);
    return;
  }
  if (count != other.size()) setSize(other.size());
  for (QorLong i = count - 1; i >= 0; --i) storage[i] = other[i];
}

template <class T>
bool QorBuffer<T>::overlapsStorage(const QorBuffer& other) const {
  if (storage == nullptr || other.storage == nullptr || count == 0 || other.count == 0) return false;
  // Blocks of different origin are ordered too, by std::less.
  std::less<const T*> before;
  return before(other.storage, storage + count) && before(storage, other.storage + other.count);
}

template <class T>
void QorBuffer<T>::assignFromOwnStorage(const QorBuffer& other) {
  // Copied out first: replacing the storage would free the elements, and
  // writing into it element by element would overwrite some before they are read.
  T* copy = allocateStorage(other.count);
  for (QorLong i = other.count - 1; i >= 0; --i) copy[i] = other.storage[i];
  if (count == other.count) {
    // The storage stays, with its ownership, as for any assignment of an equal count.
    for (QorLong i = count - 1; i >= 0; --i) storage[i] = copy[i];
    freeStorage(copy, other.count);
    return;
  }
  if (foreign == 0) freeStorage(storage, count);
  storage = copy;
  foreign = 0;
  count = other.count;
}

// QorSerialBuffer<T>

template <class T>
CRuntimeClass* QorSerialBuffer<T>::getRuntimeClass() const {
  return QorRuntimeClassSet::findClass(typeName());
}

template <class T>
void QorSerialBuffer<T>::serialize(QorArchive& archive) {
  if (archive.cArchive().IsStoring()) {
    QorLong n = this->size();
    archive << n;
    for (QorLong i = 0; i < n; ++i) archive << (*this)[i];
    return;
  }
  qorLoadOrRefuse([&] {
    QorLong n;
    archive >> n;
    // A negative count is left to setSize, which refuses it; 0 empties.
    if (n <= 0) {
      this->setSize(n);
      return;
    }
    // A count read from a damaged or crafted archive must not make the buffer
    // allocate what the archive does not hold.
    qorLoadElements<T>(archive, n, [&] {
      this->setSize(n);
      return this->data();
    });
  });
}

template <class T, class Shape>
void qorLoadElements(QorArchive& archive, QorLong count, Shape shape) {
  if (archive.cArchive().GetRemaining()) {
    archive.checkAvailable(static_cast<std::uint64_t>(count) * sizeof(T));
    T* elements = shape();
    for (QorLong i = 0; i < count; ++i) archive >> elements[i];
    return;
  }
  constexpr QorLong chunkElements =
      qorLoadChunkBytes / sizeof(T) > 0 ? static_cast<QorLong>(qorLoadChunkBytes / sizeof(T)) : 1;
  std::vector<std::vector<T>> chunks;
  for (QorLong read = 0; read < count;) {
    const QorLong length = count - read < chunkElements ? count - read : chunkElements;
    std::vector<T>& chunk = chunks.emplace_back(static_cast<std::size_t>(length));
    for (T& value : chunk) archive >> value;
    read += length;
  }
  T* elements = shape();
  for (std::vector<T>& chunk : chunks) {
    elements = std::copy(chunk.begin(), chunk.end(), elements);
    std::vector<T>().swap(chunk);
  }
}

template <class Load>
void qorLoadOrRefuse(Load load) {
  try {
    load();
  } catch (const std::bad_alloc&) {
    QOR_RAISE(QorMessageId("outOfMemoryE", 0));
  }
}

template <class T>
QorSerialBuffer<T>& QorSerialBuffer<T>::prototype() {
  static QorSerialBuffer prototypeObject;
  return prototypeObject;
}

template <class T>
const char* QorSerialBuffer<T>::typeName() {
  // Taken through the object, as for any polymorphic object: the dynamic type.
  return typeid(prototype()).name();
}
