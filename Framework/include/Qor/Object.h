// The framework's root class: a reference-counted object with a 16-bit stamp.
//
//   QorBuffer<unsigned char>* frame = new QorBuffer<unsigned char>;  // count 0
//   frame->reference();                                              // count 1
//   frame->dereference();                                            // destroyed
//
// An object made with QorObject's own operator new (the framework's allocator)
// is counted, wherever its QorObject part lies in it (`class Named : public
// Mixin, public QorObject` too); any other object (a local, a member, a
// static, an array element) is static: isStatic() is non-zero, reference() and
// dereference() leave it alone, and counted references refuse to bind it. The
// allocator keeps no fixed table: any number of objects may live at once, and
// an object may be made on one thread and let go on another (the count of one
// object is still not for use by two threads at once).
#pragma once

#include <atomic>
#include <cstddef>

#include "Platform/Export.h"
#include "Platform/RuntimeClass.h"
#include "Qor/Types.h"

class QorArchive;
class QorFileBuffer;

// The root of every framework object: counted or static, stamped (see the
// top of this file).
class QOR_API QorObject {
public:
  QorObject();
  // A copy is a new object: it has its own count and stamp.
  QorObject(const QorObject&);
  QorObject& operator=(const QorObject&) { return *this; }
  virtual ~QorObject();

  // The class's description for archives; null for a class that is not
  // serializable (the base).
  virtual CRuntimeClass* getRuntimeClass() const;
  // Writes or reads the object, as `archive` stores or loads, and to or from
  // a file buffer; the base writes and reads nothing.
  virtual void serialize(QorArchive& archive);
  virtual void store(QorFileBuffer& file);
  virtual void load(QorFileBuffer& file);

  // Adds one count; a static object is left alone.
  void reference();
  // Drops one count; the last one destroys the object.
  void dereference();
  // Decided on first use, once the object is built: an object is counted when
  // its whole (most derived) object starts a block of the framework's
  // allocator. Ask it of an object under construction only from the
  // constructor of its most derived class.
  int isStatic() const { return isCounted() ? 0 : 1; }
  QorLong referenceCount() const { return count; }

  // The framework's allocator. A failure raises "outOfMemoryE".
  static void* operator new(std::size_t size);
  static void operator delete(void* block);

  // Identifies the object while it lives; a counted reference that finds a
  // different stamp knows that its object is gone.
  unsigned short stamp;

private:
  bool isCounted() const;

  QorLong count = 0;
  // 1 counted, 0 static, -1 not decided yet.
  mutable std::atomic<signed char> counting{-1};
};

// The framework allocator's counts: the QorObject::operator new calls so far,
// and the blocks it has handed out and not had back (the framework objects
// alive now). A module that leaves live() higher after its unload leaks.
namespace QorAllocator {
// The operator new calls so far, and the blocks out now.
QOR_API long allocations();
QOR_API long live();
}  // namespace QorAllocator

// Reports that a counted reference found its object's stamp changed while
// letting go of it; the reference then leaves the object alone.
QOR_API void QorTraceSmartPInconsistency(unsigned short& held, unsigned short& actual);
