/*
 * Finds runtime class records by name in one shared list, which starts with four built-in classes
 * and grows through addClass().
 */
#include "Qor/RuntimeClassSet.h"

#include <cstring>
#include <typeinfo>
#include <vector>

#include "Qor/Buffer.h"
#include "Qor/Vector.h"

namespace {
template <class C>
QorObject* createObject() {
  return new C;
}

// The framework's own serializable classes, under the names their prototypes'
// typeName() reports.
template <class C>
CRuntimeClass& runtimeClassOf() {
  // The name is the implementation's typeid spelling, so a lookup must pass that exact string.
  static CRuntimeClass record{typeid(C).name(), static_cast<int>(sizeof(C)), &createObject<C>};
  return record;
}

std::vector<CRuntimeClass*>& registry() {
  static std::vector<CRuntimeClass*> classes{
      &runtimeClassOf<QorSerialBuffer<QorLong>>(),
      &runtimeClassOf<QorSerialBuffer<double>>(),
      &runtimeClassOf<QorSerialVector<float>>(),
      &runtimeClassOf<QorSerialVector<int>>(),
  };
  return classes;
}
}  // namespace

CRuntimeClass* QorRuntimeClassSet::findClass(const char* name) {
  if (name == nullptr) return nullptr;
  for (CRuntimeClass* runtimeClass : registry())
    if (std::strcmp(runtimeClass->m_lpszClassName, name) == 0) return runtimeClass;
  return nullptr;
}

void QorRuntimeClassSet::addClass(CRuntimeClass& runtimeClass) {
  // A reference to the stored pointer, so that a record with a known name replaces the old one in
  // place.
  for (CRuntimeClass*& known : registry()) {
    if (std::strcmp(known->m_lpszClassName, runtimeClass.m_lpszClassName) == 0) {
      known = &runtimeClass;
      return;
    }
  }
  // Only the address is kept: the record must outlive its use here.
  registry().push_back(&runtimeClass);
}
