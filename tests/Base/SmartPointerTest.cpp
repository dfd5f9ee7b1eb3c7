#include <gtest/gtest.h>
#include "Qor/SmartPointer.h"
#include "Qor/Buffer.h"
TEST(Smoke, Builds) {
  QorTSmartP<QorBuffer<unsigned char>> p;
  p = new QorBuffer<unsigned char>;
  p->setSize(4);
  EXPECT_EQ(p->size(), 4);
}
