/*
 * Holds the one shared pair of sizing numbers, so a setSizing call also governs how already
 * existing lists grow next.
 */
#include "Qor/AbstractList.h"

namespace {
QorLong listDefaultSize = 4;
double listStretchingFactor = 1.5;
}  // namespace

QorLong QorAbstractList::defaultSize() { return listDefaultSize; }
double QorAbstractList::stretchingFactor() { return listStretchingFactor; }

void QorAbstractList::setSizing(QorLong defaultSize, double stretchingFactor) {
  listDefaultSize = defaultSize;
  listStretchingFactor = stretchingFactor;
}
