// The class library's description of a serializable class: its name and size,
// and how to make a new object of it.
#pragma once

class QorObject;

struct CRuntimeClass {
  const char* m_lpszClassName;
  int m_nObjectSize;
  QorObject* (*m_pfnCreateObject)();
};
