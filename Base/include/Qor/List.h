// QorTList<T>: a list of counted references to framework objects, kept in the
// slots of two growable vectors instead of in nodes of their own.
//
//   QorTList<QorAcquisition>& drivers = QorFrameGrabberEnv::acquisitionList();
//   drivers.add(*driver);      // counted once more, appended at the tail
//   drivers.remove(*driver);   // the first slot holding it, from the head
//
// Two chains run through the slots by index: the item chain in the order of
// adding (first to last) and the free chain of empty slots (from freeHead),
// both linked through `next` and ended by nil(). A list starts without slots,
// gets defaultSize() slots on its first add and grows by stretchingFactor()
// when none is free; slots are reused, last freed first, and never given back.
//
// Contracts:
// - add refuses a static object with "staticObjectE": the chains are as they
//   were and the object gains no count; slots that the add grew stay.
// - add refuses, with "negativeSizeE", growth to more slots than a QorLong
//   counts, or growth that would not add a slot (a stretching factor below
//   1), and changes nothing.
// - The same object added twice occupies two slots and holds two counts.
// - remove of an object that is not in the list changes nothing. Removing the
//   list's last count of an object destroys it inside remove, before its slot
//   is unlinked.
#pragma once
#define QOR_LIST_H

#include "Qor/AbstractList.h"
#include "Qor/SmartPointer.h"
#include "Qor/Vector.h"

// A list of counted references in reusable slots (the contracts are at the
// top of this file).
template <class T>
class QorTList : public QorAbstractList {
public:
  // A list without slots.
  QorTList() : freeHead(nil()), first(nil()), last(nil()) {}
  QorTList(const QorTList&) = delete;
  void operator=(const QorTList&) = delete;

  // Counts `object` once more and appends it; takes the first slot holding
  // it out, giving its count back.
  void add(T& object);
  void remove(T& object);
  // 1 when the list holds no object.
  int isEmpty() const { return first == nil() ? 1 : 0; }
  // 1 when no slot is free, also for a list without slots.
  int isFull() const { return freeHead == nil() ? 1 : 0; }
  // The slots, used and free.
  QorLong capacity() const { return items.size(); }

  // A read-only walk along the item chain, in the order of adding:
  //   for (QorLong s = list.firstSlot(); s != QorAbstractList::nil(); s = list.nextSlot(s))
  //     show(list.item(s));
  QorLong firstSlot() const { return first; }
  QorLong nextSlot(QorLong slot) const { return next[slot]; }
  T& item(QorLong slot) const { return *items[slot]; }

protected:
  // More slots, when none is free.
  void grow();
  // The first `n` slots of a list without slots.
  void init(QorLong n);

  QorVector<QorLong> next;  // each slot's successor in its chain, or nil()
  QorLong freeHead;         // the first free slot, or nil()
  QorLong first;            // the item chain's head, or nil()
  QorLong last;             // its tail, or nil()
  QorVector<QorTSmartP<T>> items;  // the slots' references; empty in free slots
};

#include "Qor/List.inl"
