// The driver base class, cameras and parameters as a driver and the host use
// them.
#include <string>
#include <vector>

#include "FrameGrabberFixture.h"
#include "Qor/Camera.h"

// Drives QorAcquisition and its parameters the way a host would, and checks both results and
// refusals. Tests that need cameras first have make read kTwoCameras and then select one, because
// reading a file selects nothing. Refusals are caught by raisedKey, which gives back the
// exception's key, or an empty string if nothing was raised, and can pass the exception to a
// callback that keeps its argument text. After a refusal the tests often read the state again to
// show that it did not change.
class QorFGMemId;

namespace {
const char kTwoCameras[] = R"(
[[camera]]
name = "A"
color-type = 1
width = 4
height = 2
depth = 8
[[camera]]
name = "B"
color-type = 2
storage = 3
width = 4
height = 2
depth = 8
)";

// Records the cameras its own setCamera(QorCamera&) is handed.
class RecordingAcquisition : public QorAcquisition {
public:
  // Overriding one overload hides the base's others, so the using-declaration below is needed for
  // setCamera(QorString) to be callable on this class.
  void setCamera(QorCamera& camera) override {
    // Recorded before the base runs, so a selection the base refuses would be counted too.
    selected.push_back(&camera);
    QorAcquisition::setCamera(camera);
  }
  using QorAcquisition::setCamera;

  // Plain pointers for comparing identity; they keep no camera alive.
  std::vector<QorCamera*> selected;
};

class AcquisitionTest : public FrameGrabberTest {};

TEST(IntParamTest, SetValueTakesOnlyWhole32BitIntegers) {
  // In refused rows `value` is a filler that no check reads.
  const struct {
    const char* text;
    bool accepted;
    QorLong value;
  } kCases[] = {
      {"30", true, 30},
      {"-5", true, -5},
      {"+7", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"", false, 0},
      {" 30", false, 0},
      {"30 ", false, 0},
      {"30px", false, 0},
      {"0x10", false, 0},
      {"1.5", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // The start value 12 occurs in no row, so an accepted text that was not stored and a refused
    // one that was both show up.
    QorIntParam speed(QorString("Speed"), 12);
    std::string argument;
    // The comparison with 1 is reached only when setValue returns; if it raises, control goes
    // straight to raisedKey.
    std::string key = raisedKey([&] { EXPECT_EQ(1, speed.setValue(QorString(c.text))); },
                                [&](const QorException& e) { argument = e.argument().string().str(); });
    if (c.accepted) {
      EXPECT_EQ("", key);
      EXPECT_EQ(c.value, speed.value());
    } else {
      EXPECT_EQ("badParamValueE", key);
      EXPECT_EQ(std::string("Speed = \"") + c.text + "\" is not a 32-bit integer", argument);
      EXPECT_EQ(12, speed.value()) << "a refused value must change nothing";
    }
  }
}

TEST(ParamTest, CloneCopiesKindNameAndValueAndIsIndependent) {
  QorIntParam header(QorString("Header"), 16);
  QorStringParam file(QorString("File"), QorString("a.raw"));
  // clone() returns a reference to a new object, and the smart pointer takes charge of it.
  QorTSmartP<QorParam> headerCopy(&header.clone());
  QorTSmartP<QorParam> fileCopy(&file.clone());

  // The originals change before the copies are read, so a copy sharing its value would give "0"
  // and "b.raw" instead of "16" and "a.raw".
  header.setValue(QorString("0"));
  file.setValue(QorString("b.raw"));
  QorString text;
  headerCopy->getValue(text);
  EXPECT_EQ("16", text.string().str());
  fileCopy->getValue(text);
  EXPECT_EQ("a.raw", text.string().str());
  // The cast to a reference throws std::bad_cast if the clone is of another kind, which fails the
  // test.
  EXPECT_EQ("Header", dynamic_cast<QorIntParam&>(*headerCopy.get()).name().string().str());
  EXPECT_EQ("File", dynamic_cast<QorStringParam&>(*fileCopy.get()).name().string().str());
}

TEST_F(AcquisitionTest, SetCameraByNameGoesThroughTheVirtualSelection) {
  // The fixture's own driver is a plain QorAcquisition, so this test makes one that records.
  QorTSmartP<RecordingAcquisition> driver(new RecordingAcquisition);
  driver->make(QorString(write(kTwoCameras).c_str()));

  driver->setCamera(QorString("B"));
  // Stops the test here if nothing was recorded, as selected[0] below would then be out of range.
  ASSERT_EQ(1u, driver->selected.size());
  EXPECT_EQ(driver->findCamera(QorString("B")), driver->selected[0]);
  EXPECT_EQ(driver->selected[0], &driver->camera());

  std::string argument;
  // Names are matched by case, so "b" does not find "B". The lookup fails before the virtual
  // setCamera is reached: the record stays at one entry and "B" stays current.
  EXPECT_EQ("noSuchCameraE",
            raisedKey([&] { driver->setCamera(QorString("b")); },
                      [&](const QorException& e) { argument = e.argument().string().str(); }));
  EXPECT_EQ("b", argument);
  EXPECT_EQ(1u, driver->selected.size());
  EXPECT_EQ("B", driver->camera().name().string().str());
}

TEST_F(AcquisitionTest, GainAndOffsetChangeOneChannelOrAllOfTheCurrentCamera) {
  make(kTwoCameras);
  // The file has been read but no camera selected, and the setters refuse rather than pick one.
  EXPECT_RAISES("noCameraE", acquisition->setCameraGain(2.0f));
  EXPECT_RAISES("noCameraE", acquisition->setCameraOffset(1, 2.0f));
  acquisition->setCamera(QorString("B"));
  QorCamera& b = acquisition->camera();
  QorCamera& a = acquisition->cameraAt(0);

  // Order matters: the call without a channel writes all three, then channel 1 is overwritten,
  // giving 3, 0.5, 3. Reversed, the 0.5 would be lost. The offsets work alike, giving -1, -1, 7.
  acquisition->setCameraGain(3.0f);
  acquisition->setCameraGain(1, 0.5f);
  acquisition->setCameraOffset(-1.0f);
  acquisition->setCameraOffset(2, 7.0f);
  const float gains[] = {3.0f, 0.5f, 3.0f}, offsets[] = {-1.0f, -1.0f, 7.0f};
  for (QorLong k = 0; k < QorCamera::channels; ++k) {
    EXPECT_EQ(gains[k], b.gain(k));
    EXPECT_EQ(offsets[k], b.offset(k));
    EXPECT_EQ(1.0f, a.gain(k)) << "only the current camera changes";
    EXPECT_EQ(0.0f, a.offset(k));
  }
}

TEST_F(AcquisitionTest, ChannelOutsideZeroToTwoIsRefusedNamingTheCamera) {
  make(kTwoCameras);
  acquisition->setCamera(QorString("A"));
  QorCamera& a = acquisition->camera();
  // The nearest values outside each end of the range 0 to 2.
  for (QorLong channel : {-1, 3}) {
    SCOPED_TRACE(channel);
    std::string argument;
    auto keep = [&](const QorException& e) { argument = e.argument().string().str(); };
    EXPECT_EQ("badChannelE", raisedKey([&] { acquisition->setCameraGain(channel, 9.0f); }, keep));
    EXPECT_EQ(std::to_string(channel) + " (camera \"A\" has channels 0 to 2)", argument);
    EXPECT_EQ("badChannelE", raisedKey([&] { acquisition->setCameraOffset(channel, 9.0f); }));
    EXPECT_EQ("badChannelE", raisedKey([&] { a.gain(channel); }));
    EXPECT_EQ("badChannelE", raisedKey([&] { a.offset(channel); }));
  }
  // The refused calls carried 9, so finding the defaults 1 and 0 shows that no channel was
  // written.
  for (QorLong k = 0; k < QorCamera::channels; ++k) {
    EXPECT_EQ(1.0f, a.gain(k));
    EXPECT_EQ(0.0f, a.offset(k));
  }
}

TEST_F(AcquisitionTest, ExposureSettingsAreStoredAndFreezeEndsGrabbing) {
  // 12.5 and 3.25 are exact in binary, so comparing them with EXPECT_EQ needs no tolerance.
  acquisition->setExposureTime(12.5);
  acquisition->setExposureTimeDelay(3.25);
  EXPECT_EQ(12.5, acquisition->getExposureTime());
  EXPECT_EQ(3.25, acquisition->getExposureTimeDelay());

  // Set first, so that freeze has a state to end.
  acquisition->setGrabbing(1);
  acquisition->freeze();
  EXPECT_EQ(0, acquisition->grabbing());
}

TEST_F(AcquisitionTest, OperationsThisPlatformLacksRaiseNotSupportedNamingThem) {
  // Never read: the operations refuse before touching their arguments.
  alignas(8) unsigned char placeholder[64] = {};
  QorFGMemId& memory = reinterpret_cast<QorFGMemId&>(placeholder);
  QorVector<QorFGMemId>& memories = reinterpret_cast<QorVector<QorFGMemId>&>(placeholder);
  QorBuffer<unsigned char> frame;
  QorAcquisition& base = *acquisition.get();
  const struct {
    const char* operation;
    std::function<void()> call;
  } kCases[] = {
      {"snap", [&] { base.snap(memory); }},
      {"sequenceSnap", [&] { base.sequenceSnap(memories, 1.0f); }},
      {"bgSnap", [&] { base.bgSnap(memory, memory); }},
      {"average", [&] { base.average(memory, 0, 2); }},
      {"bgGrab", [&] { base.bgGrab(memory, memory); }},
      {"setHWND", [&] { base.setHWND(nullptr); }},
      // A driver that does not make frames.
      {"snapFrame", [&] { base.snapFrame(frame); }},
      {"grabFrames", [&] { base.grabFrames(frame, nullptr); }},
      {"startGrab", [&] { base.startGrab(frame); }},
      {"acquireFrame", [&] { base.acquireFrame(); }},
      {"grabTarget", [&] { base.grabTarget(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.operation);
    std::string argument;
    EXPECT_EQ("notSupportedE",
              raisedKey(c.call, [&](const QorException& e) { argument = e.argument().string().str(); }));
    // rfind with start position 0 can match only at the beginning, so this checks that the
    // argument starts with the operation's name and leaves the rest of the text free.
    EXPECT_EQ(0u, argument.rfind(c.operation, 0)) << argument;
  }
}

TEST_F(AcquisitionTest, GetNewCameraCarriesClonesOfTheDeclaredParameters) {
  // The caller owns the new camera; the smart pointer releases it at the end of the test.
  QorTSmartP<QorCamera> camera(&acquisition->getNewCamera());
  ASSERT_EQ(3, camera->paramCount());
  const char* names[] = {"Speed", "File", "Header"};
  for (QorLong i = 0; i < 3; ++i) {
    EXPECT_EQ(names[i], camera->param(i).name().string().str());
    // Equal names at different addresses show clones in declaration order, not the driver's own
    // parameters.
    EXPECT_NE(&acquisition->camParameter(i), &camera->param(i));
  }
}

// Leak detection in the debug build catches a camera left behind.
TEST_F(AcquisitionTest, GetNewCameraFreesItsCameraWhenACloneFails) {
  QorAllocatorFault::failAt(3);  // the camera, "Speed", then "File" fails
  EXPECT_RAISES("outOfMemoryE", acquisition->getNewCamera());
  QorAllocatorFault::failAt(0);
}

TEST_F(AcquisitionTest, SelectedCameraStaysAliveWhileCurrent) {
  QorCamera* loose = &acquisition->getNewCamera();
  {
    // When this pointer leaves its scope, the reference held by the selection is the last one. If
    // setCamera kept a bare pointer, camera() below would reach a destroyed object.
    QorTSmartP<QorCamera> onlyReference(loose);
    loose->setName(QorString("Loose"));
    acquisition->setCamera(*loose);
  }
  EXPECT_EQ("Loose", acquisition->camera().name().string().str());
}
}  // namespace
