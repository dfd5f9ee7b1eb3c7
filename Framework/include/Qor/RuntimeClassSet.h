// The framework's registry of serializable classes, keyed by the platform's
// run-time type name of each class (typeid(...).name()).
//
//   CRuntimeClass* c = QorRuntimeClassSet::findClass(typeid(QorSerialBuffer<QorLong>).name());
//   QorObject* fresh = c->m_pfnCreateObject();   // a new, counted QorSerialBuffer<QorLong>
//
// The framework registers its serializable instantiations itself:
// QorSerialBuffer<QorLong>, QorSerialBuffer<double>, QorSerialVector<float> and
// QorSerialVector<int>.
#pragma once

#include "Platform/Export.h"
#include "Platform/RuntimeClass.h"

class QOR_API QorRuntimeClassSet {
public:
  // The class registered under `name`, or null when there is none.
  static CRuntimeClass* findClass(const char* name);
  // Registers `runtimeClass` under its m_lpszClassName; a class of a name
  // already registered replaces the earlier one. The record must outlive the
  // registry (a static).
  static void addClass(CRuntimeClass& runtimeClass);
};
