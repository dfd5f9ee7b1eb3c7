// Class-wide values of the framework's lists.
#pragma once

#include "Platform/Export.h"
#include "Qor/Types.h"

class QOR_API QorAbstractList {
public:
  // The index that stands for "no slot".
  static QorLong nil() { return -1; }
  // Slots a list is given when it gets its first slots: 4.
  static QorLong defaultSize();
  // Growth factor of the slot arrays: 1.5.
  static double stretchingFactor();

  // Test hook: other sizing constants, until the next call.
  static void setSizing(QorLong defaultSize, double stretchingFactor);
};
