// QorTSmartP<T> and QorTNullP<T>: the order of counting and
// releasing, stale stamps, static objects and the raising lines.
#include "Qor/SmartPointer.h"

#include "QorTestSupport.h"

namespace {

using SmartP = QorTSmartP<TracedObject>;

class SmartPointerTest : public TracedObjectTest {};

enum class Rebind { pointer, reference, copy, nullPointer, emptyCopy };

// p holds A, q holds B; p is rebound. The log entry written when A is let go
// shows B's count at that moment: every rebinding has counted B already (B2).
TEST_F(SmartPointerTest, RebindingCountsNewBeforeOld) {
  const struct {
    const char* name;
    Rebind how;
    bool staleA;  // A's stamp changed while bound: reported, not released
    const char* whenALetGo;
    QorLong countOfB;  // afterwards
    bool pBoundToB;
  } kCases[] = {
      {"from pointer: B counted, then A released", Rebind::pointer, false, "~A B2", 2, true},
      {"from reference: same as pointer", Rebind::reference, false, "~A B2", 2, true},
      {"copy: same as pointer", Rebind::copy, false, "~A B2", 2, true},
      {"from null pointer: A released", Rebind::nullPointer, false, "~A B1", 1, false},
      {"copy of empty: A released", Rebind::emptyCopy, false, "~A B1", 1, false},
      {"from pointer, stale A: reported after B counted", Rebind::pointer, true, "trace A1 B2", 2,
       true},
      {"copy, stale A: reported after B counted", Rebind::copy, true, "trace A1 B2", 2, true},
      {"from null pointer, stale A: reported", Rebind::nullPointer, true, "trace A1 B1", 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TracedObject::log().clear();
    reports().clear();
    TracedObject* a = new TracedObject('A');
    TracedObject* b = new TracedObject('B');
    {
      SmartP p(a);
      SmartP q(b);
      const unsigned short stampOfA = a->stamp;
      if (c.staleA) a->stamp = static_cast<unsigned short>(stampOfA + 1);

      switch (c.how) {
        case Rebind::pointer: p = b; break;
        case Rebind::reference: p = *b; break;
        case Rebind::copy: p = q; break;
        case Rebind::nullPointer: p = static_cast<TracedObject*>(nullptr); break;
        case Rebind::emptyCopy: p = SmartP(); break;
      }

      EXPECT_EQ(std::vector<std::string>{c.whenALetGo}, TracedObject::log());
      EXPECT_EQ(c.countOfB, b->referenceCount());
      if (c.pBoundToB) {
        EXPECT_EQ(b, p.get());
      } else {
        EXPECT_TRUE(p == 0);
        EXPECT_RAISES("nullReferenceE", p.get());
      }
      if (c.staleA) {
        ASSERT_EQ(1u, reports().size());
        EXPECT_EQ(stampOfA, reports()[0].held);
        EXPECT_EQ(a->stamp, reports()[0].actual);
        EXPECT_EQ(1, a->referenceCount()) << "a stale object is never given back";
        a->dereference();  // the count the smart pointer kept
      }
    }
    EXPECT_EQ("", TracedObject::counts());
  }
}

// Assigning the bound object again returns at once: no count, no stamp check,
// no refresh of a stale stamp copy.
TEST_F(SmartPointerTest, AssigningTheBoundObjectChangesNothingEvenWhenStale) {
  TracedObject* a = new TracedObject('A');
  {
    SmartP p(a);
    SmartP q(p);
    a->stamp = static_cast<unsigned short>(a->stamp + 1);
    p = a;
    p = *a;
    p = q;
    EXPECT_EQ(2, a->referenceCount());
    EXPECT_TRUE(TracedObject::log().empty());
    EXPECT_RAISES("stampMismatchE", p.get());
    a->stamp = static_cast<unsigned short>(a->stamp - 1);
  }
  EXPECT_EQ(std::vector<std::string>{"~A"}, TracedObject::log());
}

TEST_F(SmartPointerTest, StaleStampRefusesUseAndDestructorOnlyReports) {
  TracedObject* a = new TracedObject('A');
  a->reference();  // the test's own count keeps A alive whatever the smart pointers do
  const unsigned short held = a->stamp;
  {
    SmartP p(a);
    SmartP copy(p);  // copied as it is, one more count, no check
    a->stamp = static_cast<unsigned short>(held ^ 0x8000);  // differs only as 16-bit values

    const RaisedAt viaGet = raisedAt([&] { p.get(); });
    const RaisedAt viaArrow = raisedAt([&] { p->referenceCount(); });
    const RaisedAt viaConversion = raisedAt([&] { (void)static_cast<TracedObject*>(p); });
    for (const RaisedAt& site : {viaGet, viaArrow, viaConversion}) {
      EXPECT_EQ("stampMismatchE", site.key);
      EXPECT_EQ("Base/include/Qor/SmartPointer.inl", site.file);
    }
    EXPECT_NE(viaGet.line, viaArrow.line) << "each check reports its own line";
    EXPECT_EQ(viaGet.line, viaConversion.line);
    EXPECT_RAISES("stampMismatchE", copy.get());
    EXPECT_EQ(3, a->referenceCount());
  }
  // One report per smart pointer, the held stamp first; no count given back.
  EXPECT_EQ(3, a->referenceCount());
  ASSERT_EQ(2u, reports().size());
  for (const Report& report : reports()) {
    EXPECT_EQ(held, report.held);
    EXPECT_EQ(a->stamp, report.actual);
  }
  EXPECT_EQ((std::vector<std::string>{"trace A3", "trace A3"}), TracedObject::log());
  for (int count = 3; count > 0; --count) a->dereference();
}

TEST_F(SmartPointerTest, EmptySmartPointerRefusesUse) {
  SmartP empty;
  SmartP fromNull(static_cast<TracedObject*>(nullptr));
  for (const SmartP* p : {&empty, &fromNull}) {
    EXPECT_TRUE(*p == 0);
    EXPECT_FALSE(*p != 0);
    const RaisedAt viaGet = raisedAt([&] { p->get(); });
    const RaisedAt viaArrow = raisedAt([&] { (*p)->referenceCount(); });
    const RaisedAt viaConversion = raisedAt([&] { (void)static_cast<TracedObject*>(*p); });
    for (const RaisedAt& site : {viaGet, viaArrow, viaConversion}) {
      EXPECT_EQ("nullReferenceE", site.key);
      EXPECT_EQ("Base/include/Qor/SmartPointer.inl", site.file);
    }
    EXPECT_NE(viaGet.line, viaArrow.line);
  }
}

// A refused binding leaves the smart pointer as it was: the previous object
// still bound and counted, or still empty.
TEST_F(SmartPointerTest, StaticObjectIsRefusedAndPreviousBindingKept) {
  CountedObject staticObject;
  ASSERT_TRUE(staticObject.isStatic());
  TracedObject* a = new TracedObject('A');
  ASSERT_FALSE(a->isStatic());

  QorTSmartP<CountedObject> bound(a);
  QorTSmartP<CountedObject> empty;
  const RaisedAt constructed = raisedAt([&] { QorTSmartP<CountedObject> p(&staticObject); });
  const RaisedAt assignedPointer = raisedAt([&] { bound = &staticObject; });
  const RaisedAt assignedReference = raisedAt([&] { bound = staticObject; });
  const RaisedAt assignedToEmpty = raisedAt([&] { empty = &staticObject; });
  for (const RaisedAt& site : {constructed, assignedPointer, assignedReference, assignedToEmpty}) {
    EXPECT_EQ("staticObjectE", site.key);
    EXPECT_EQ("Base/include/Qor/SmartPointer.inl", site.file);
  }
  EXPECT_NE(constructed.line, assignedPointer.line);
  EXPECT_EQ(0, staticObject.referenceCount());
  EXPECT_EQ(a, bound.get());
  EXPECT_EQ(1, a->referenceCount());
  EXPECT_TRUE(empty == 0);
}

TEST_F(SmartPointerTest, ComparisonUsesAddressesOnly) {
  TracedObject* a = new TracedObject('A');
  SmartP p(a);
  const TracedObject* constA = a;
  EXPECT_EQ(1, p == constA);
  EXPECT_EQ(0, p != constA);
  a->stamp = static_cast<unsigned short>(a->stamp + 1);
  EXPECT_EQ(1, p == constA) << "the stamp is not consulted";
  a->stamp = static_cast<unsigned short>(a->stamp - 1);
  EXPECT_EQ(1, p != 0);
  EXPECT_EQ(1, p != nullptr);
  EXPECT_EQ(0, p == nullptr);
  p = static_cast<TracedObject*>(nullptr);
  EXPECT_EQ(1, p == nullptr);
  EXPECT_EQ(0, p != nullptr);
}

// A node that holds the next one: the list walk `cur = cur->next`, where cur
// holds the last count of the node whose member it is assigned from.
class Node : public TracedObject {
public:
  explicit Node(char name) : TracedObject(name) {}
  QorTSmartP<Node> next;
};

// Letting A go first destroyed A and with it B, then read A's freed member
// and counted the freed B.
TEST_F(SmartPointerTest, CopyFromInsideTheObjectLetGoReadsItFirst) {
  QorTSmartP<Node> cur(new Node('A'));
  cur->next = new Node('B');
  Node* b = cur->next;
  cur = cur->next;
  EXPECT_EQ(std::vector<std::string>{"~A B1"}, TracedObject::log());
  EXPECT_EQ(b, cur.get());
  EXPECT_EQ(1, b->referenceCount());
  cur = cur->next;  // B's next is empty: B goes, cur is empty
  EXPECT_EQ(1, cur == nullptr);
  EXPECT_EQ("", TracedObject::counts());
}

// QorTNullP is the way to an empty smart pointer from the integer 0.
TEST_F(SmartPointerTest, NullHolderAcceptsOnlyZero) {
  const struct {
    int value;
    bool raises;
  } kCases[] = {{0, false}, {1, true}, {-1, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    bool raised = false;
    const std::string key = raisedKey(
        [&] {
          SmartP p(QorTNullP<TracedObject>(c.value));
          EXPECT_TRUE(p == 0);
        },
        [&](const QorException& e) {
          raised = true;
          EXPECT_EQ(0, e.messageId().number());
          EXPECT_STREQ("Base/include/Qor/SmartPointer.h", e.fileName());
        });
    EXPECT_EQ("", key) << "the empty key";
    EXPECT_EQ(c.raises, raised);
  }
}

}  // namespace
