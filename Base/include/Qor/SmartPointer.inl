// Out-of-class definitions of QorTSmartP<T>; include SmartPointer.h instead.
#pragma once
#ifndef QOR_SMARTPOINTER_H
#error "include Qor/SmartPointer.h, not Qor/SmartPointer.inl"
#endif

template <class T>
QorTSmartP<T>::QorTSmartP(T* object) : pointer(nullptr), stampCopy(0) {
  if (object == nullptr) return;
  if (object->isStatic()) QOR_RAISE(QorBaseStrings().msgStaticObject);
  pointer = object;
  stampCopy = object->stamp;
  object->reference();
}

template <class T>
QorTSmartP<T>::QorTSmartP(const QorTSmartP& other)
    : pointer(other.pointer), stampCopy(other.stampCopy) {
  if (pointer != nullptr) pointer->reference();
}

template <class T>
void QorTSmartP<T>::operator=(T* object) {
  if (object == pointer) return;
  if (object != nullptr && object->isStatic()) QOR_RAISE(QorBaseStrings().msgStaticObject);
  rebind(object, object != nullptr ? object->stamp : 0);
}

template <class T>
void QorTSmartP<T>::operator=(const QorTSmartP& other) {
  if (other.pointer == pointer) return;
  // `other` may live inside the object this one lets go of (the list walk
  // `cur = cur->next`): its fields are read, and its object counted, before
  // that object can be destroyed.
  rebind(other.pointer, other.stampCopy);
}

template <class T>
void QorTSmartP<T>::rebind(T* object, unsigned short stamp) {
  T* oldPointer = pointer;
  unsigned short oldStamp = stampCopy;

  // 1. The new object is counted.
  pointer = object;
  stampCopy = object != nullptr ? stamp : 0;
  if (object != nullptr) object->reference();

  // 2. The old one is given back, or reported and left alone when stale.
  if (oldPointer != nullptr) {
    if (oldStamp == oldPointer->stamp) {
      oldPointer->dereference();
    } else {
      QorTraceSmartPInconsistency(oldStamp, oldPointer->stamp);
    }
  }
}

template <class T>
T* QorTSmartP<T>::get() const {
  if (pointer == nullptr) QOR_RAISE(QorBaseStrings().msgNullReference);
  if (stampCopy != pointer->stamp) QOR_RAISE(QorBaseStrings().msgStampMismatch);
  return pointer;
}

template <class T>
T* QorTSmartP<T>::operator->() const {
  if (pointer == nullptr) QOR_RAISE(QorBaseStrings().msgNullReference);
  if (stampCopy != pointer->stamp) QOR_RAISE(QorBaseStrings().msgStampMismatch);
  return pointer;
}

// Leaves both fields as they are: the destructor does not need them cleared,
// and copy assignment overwrites them right after.
template <class T>
void QorTSmartP<T>::release() {
  if (pointer == nullptr) return;
  if (stampCopy == pointer->stamp) {
    pointer->dereference();
  } else {
    QorTraceSmartPInconsistency(stampCopy, pointer->stamp);
  }
}
