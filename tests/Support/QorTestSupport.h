// Shared by every test: checking that a call raises a framework exception with
// a given message key, and an instrumented framework object.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Qor/Exception.h"
#include "Qor/Object.h"

// Runs `call` and returns the key of the QorException it raised ("" when it
// raised none). The caught exception is freed here; pass `seen` to inspect it
// first.
inline std::string raisedKey(const std::function<void()>& call,
                             const std::function<void(const QorException&)>& seen = {}) {
  try {
    call();
  } catch (QorException* e) {
    std::string key = e->key();
    if (seen) seen(*e);
    delete e;
    return key;
  }
  return "";
}

#define EXPECT_RAISES(key, statement) EXPECT_EQ(std::string(key), raisedKey([&] { statement; }))
#define ASSERT_RAISES(key, statement) ASSERT_EQ(std::string(key), raisedKey([&] { statement; }))

// A framework object that counts what happens to it. Allocate it with `new`
// (the framework's allocator) to have it counted, or make it a local to have a
// static object.
class CountedObject : public QorObject {
public:
  explicit CountedObject(int* destroyed = nullptr) : destroyedCount(destroyed) {}
  ~CountedObject() override {
    if (destroyedCount != nullptr) ++*destroyedCount;
  }

private:
  int* destroyedCount;
};
