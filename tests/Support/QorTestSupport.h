// Shared by every test: checking that a call raises a framework exception with
// a given message key, and an instrumented framework object.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Qor/Exception.h"
#include "Qor/Object.h"
#include "Qor/Testing.h"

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

// Where `call` raised: the key, source file and line of its QorException
// (empty and 0 when it raised none).
struct RaisedAt {
  std::string key;
  std::string file;
  QorLong line = 0;
};

inline RaisedAt raisedAt(const std::function<void()>& call) {
  RaisedAt site;
  site.key = raisedKey(call, [&](const QorException& e) {
    site.file = e.fileName();
    site.line = e.lineNumber();
  });
  return site;
}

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

// A CountedObject with a one-letter name that writes to a shared log when it is
// destroyed and, while TracedObjectTest's observer is installed, when a counted
// reference reports a changed stamp. Every entry lists the reference counts of
// the traced objects alive at that moment, so a test sees in which order an
// operation counted one object and let go of another:
//   "~A B2"        A destroyed while B held two counts
//   "trace A1 B2"  a stamp mismatch reported while A held one count, B two
class TracedObject : public CountedObject {
public:
  explicit TracedObject(char name, int* destroyed = nullptr)
      : CountedObject(destroyed), name(name) {
    live().push_back(this);
  }
  ~TracedObject() override {
    live().erase(std::find(live().begin(), live().end(), this));
    log().push_back(std::string("~") + name + (live().empty() ? "" : " ") + counts());
  }

  // The live traced objects by name with their counts: "A1 B2".
  static std::string counts() {
    std::vector<const TracedObject*> byName = live();
    std::sort(byName.begin(), byName.end(),
              [](const TracedObject* a, const TracedObject* b) { return a->name < b->name; });
    std::string text;
    for (const TracedObject* object : byName) {
      if (!text.empty()) text += ' ';
      text += object->name + std::to_string(object->referenceCount());
    }
    return text;
  }

  static std::vector<std::string>& log() {
    static std::vector<std::string> entries;
    return entries;
  }
  static std::vector<const TracedObject*>& live() {
    static std::vector<const TracedObject*> objects;
    return objects;
  }

  const char name;
};

// Logs every QorTraceSmartPInconsistency report and keeps its two stamps;
// checks that every traced object is gone at the end of each test.
class TracedObjectTest : public ::testing::Test {
protected:
  struct Report {
    unsigned short held;
    unsigned short actual;
  };
  static std::vector<Report>& reports() {
    static std::vector<Report> seen;
    return seen;
  }

  void SetUp() override {
    TracedObject::log().clear();
    reports().clear();
    QorTrace::setInconsistencyObserver([](unsigned short held, unsigned short actual) {
      reports().push_back({held, actual});
      TracedObject::log().push_back("trace " + TracedObject::counts());
    });
  }
  void TearDown() override {
    QorTrace::setInconsistencyObserver(nullptr);
    EXPECT_EQ("", TracedObject::counts()) << "traced objects leaked";
  }
};
