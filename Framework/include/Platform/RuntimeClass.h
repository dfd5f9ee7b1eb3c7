// The class library's description of a serializable class: its name and size,
// and how to make a new object of it.
#pragma once

class QorObject;

// One a serializable class, static, found by name when an archive is read.
struct CRuntimeClass {
  const char* m_lpszClassName;  // the name archives carry
  int m_nObjectSize;            // sizeof the class
  QorObject* (*m_pfnCreateObject)();  // a new object of the class, for loading
};
