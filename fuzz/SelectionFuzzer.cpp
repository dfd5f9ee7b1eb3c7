// Camera selection and frame synthesis on a camera made from the input: its
// kind, geometry, depth, frame size, "Header", "Speed", offsets, gains, where
// its test image lies and the image's bytes, then a few snaps, grabs and
// re-selections at elapsed times from the input, on the virtual clock.
//
// Input, in order (fields past the end read 0):
//   u8  kind: colour type in bits 0-1, storage in bits 2-3
//   u8  width, u8 height: each taken modulo 66, less 2 (-2 to 63)
//   u8  depth, modulo 20
//   u8  frame-size mode: bit 0 set, the frame size is the delta alone;
//       clear, the frame's pixel bytes plus the delta
//   i16 frame-size delta
//   i32 Header, i32 Speed, f32 offset x3, f32 gain x3
//   u8  where the image is: 0 under Images/, 1 by an absolute name,
//       2 nowhere, 3 a directory (modulo 4)
//   u32 the clock at the start
//   u8  operations, modulo 4, plus 1; each an u8 and an u32. Bits 0-1 of the
//       u8: 0 snap into a new buffer, 1 snap into the last one, 2 grab (bits
//       2-3 choose how the callback ends it, bits 4-5 after how many frames),
//       3 with bit 2 set select again; each of these after the u32's
//       milliseconds. 3 with bit 2 clear sets the gain (bit 5 set) or the
//       offset of channel bits 3-4 less 1 (-1: all) to the u32's float bits.
//   the rest: the test image file's bytes
//
// A selection is accepted or refused with the driver's keys, and a refusal
// leaves the previous selection's image and camera. A frame is made or refused
// (a store or target too small); either way acquisition ends frozen. Every
// snapped frame is made three ways, by the fast path with the widest and with
// the portable instruction set and by the checked form alone, with the same
// outcome and bytes.
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Platform/TickCount.h"
#include "Qor/BaseEnv.h"
#include "Qor/Camera.h"
#include "Qor/Param.h"
#include "Qor/Raise.h"
#include "PixelsTesting.h"
#include "Sample1Testing.h"

namespace {
using Frame = QorBuffer<unsigned char>;

const unsigned char kBaselineImage[] = {1, 2, 3, 4};

// The installation root of this process, with the baseline camera's image.
const std::filesystem::path& installation() {
  static const std::filesystem::path root = [] {
    const std::filesystem::path dir = fuzzDirectory();
    std::filesystem::create_directories(dir / "Images" / "folder");
    std::filesystem::create_directories(dir / "elsewhere");
    writeFuzzFile(dir / "Images" / "baseline.raw", kBaselineImage, sizeof kBaselineImage);
    QorBaseEnv::setVeltranePath(QorString(dir.c_str()));
    return dir;
  }();
  return root;
}

QorTSmartP<QorCamera> newCamera(const char* name, QorLong colorType, QorLong storage, QorLong width,
                                QorLong height, QorLong depth, QorLong frameBytes, const char* file,
                                QorLong header, QorLong speed) {
  QorTSmartP<QorCamera> camera(new QorCamera);
  camera->setName(QorString(name));
  camera->setKind(colorType, storage);
  camera->setGeometry(width, height, depth);
  camera->setBufferSize(frameBytes);
  camera->addParam(*new QorIntParam(QorString("Speed"), speed));
  camera->addParam(*new QorStringParam(QorString("File"), QorString(file)));
  camera->addParam(*new QorIntParam(QorString("Header"), header));
  return camera;
}

std::vector<unsigned char> contentOf(const Frame& buffer) {
  return std::vector<unsigned char>(buffer.data(), buffer.data() + buffer.size());
}

// A frame's outcome: the refusal's key ("" for none) and the target's bytes.
struct FrameOutcome {
  std::string refusal;
  std::vector<unsigned char> bytes;
  bool operator==(const FrameOutcome&) const = default;
};

const std::initializer_list<const char*> kFrameRefusals = {"indexOutOfRangeE"};

FrameOutcome snap(QorSample1Acq& driver, Frame& frame) {
  try {
    driver.snapFrame(frame);
  } catch (QorException* e) {
    return {takeRefusal(e, kFrameRefusals), contentOf(frame)};
  }
  return {"", contentOf(frame)};
}

QorTSmartP<Frame> frameHolding(const std::vector<unsigned char>& bytes) {
  QorTSmartP<Frame> frame(new Frame);
  frame->setSize(static_cast<QorLong>(bytes.size()));
  if (!bytes.empty()) std::memcpy(frame->data(), bytes.data(), bytes.size());
  return frame;
}

// The frame snapped into a new buffer that starts as `start`.
FrameOutcome snappedFrame(QorSample1Acq& driver, const std::vector<unsigned char>& start) {
  QorTSmartP<Frame> frame = frameHolding(start);
  return snap(driver, *frame);
}

// The frame the checked form alone makes in a new buffer that starts as `start`.
FrameOutcome checkedFrame(QorSample1Acq& driver, const std::vector<unsigned char>& start) {
  QorTSmartP<Frame> frame = frameHolding(start);
  driver.startGrab(*frame);
  try {
    QorSample1AcqTesting::acquireFrameChecked(driver);
  } catch (QorException* e) {
    driver.freeze();
    return {takeRefusal(e, kFrameRefusals), contentOf(*frame)};
  }
  driver.freeze();
  return {"", contentOf(*frame)};
}

// How the grab's callback ends acquisition: after `stopAfter` frames, by
// freezing, by a cancellation, by a fault, or by a snap from inside followed
// by the snap's own freeze.
struct GrabEnd {
  int how = 0;
  int stopAfter = 1;
  int seen = 0;
};
GrabEnd grabEnd;

long onFrame(QorAcquisition& acquisition, Frame& frame, QorObject*) {
  if (++grabEnd.seen < grabEnd.stopAfter) return 0;
  switch (grabEnd.how) {
    case 0:
      acquisition.freeze();
      break;
    case 1:
      throw &QorCancelEx::get();
    case 2:
      QOR_RAISE(QorMessageId("fuzzCallbackE", 0));
    default:
      acquisition.snapFrame(frame);
      break;
  }
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& root = installation();
  FuzzInput input(data, size);
  const unsigned kind = input.take<std::uint8_t>();
  const QorLong colorType = kind & 3;
  const QorLong storage = (kind >> 2) & 3;
  const QorLong width = input.take<std::uint8_t>() % 66 - 2;
  const QorLong height = input.take<std::uint8_t>() % 66 - 2;
  const QorLong depth = input.take<std::uint8_t>() % 20;
  const bool sizeAlone = input.take<std::uint8_t>() & 1;
  const QorLong sizeDelta = input.take<std::int16_t>();
  const QorLong pixelBytes = (depth + 7) / 8 * (colorType == QorCamera::colour ? 3 : 1);
  const QorLong frameBytes = sizeAlone ? sizeDelta : width * height * pixelBytes + sizeDelta;
  const QorLong header = input.take<std::int32_t>();
  const QorLong speed = input.take<std::int32_t>();
  float offsets[3], gains[3];
  for (float& offset : offsets) offset = input.take<float>();
  for (float& gain : gains) gain = input.take<float>();
  const unsigned place = input.take<std::uint8_t>() % 4;
  const DWORD start = input.take<std::uint32_t>();
  const unsigned operations = input.take<std::uint8_t>() % 4 + 1;
  struct Operation {
    unsigned what;
    DWORD after;
  } steps[4];
  for (unsigned i = 0; i < operations; ++i) {
    steps[i].what = input.take<std::uint8_t>();
    steps[i].after = input.take<std::uint32_t>();
  }

  const std::filesystem::path inImages = root / "Images" / "fuzz.raw";
  const std::filesystem::path outside = root / "elsewhere" / "fuzz.raw";
  std::filesystem::remove(inImages);
  std::filesystem::remove(outside);
  std::string file;
  switch (place) {
    case 0:
      writeFuzzFile(inImages, input.rest(), input.restSize());
      file = "fuzz.raw";
      break;
    case 1:
      writeFuzzFile(outside, input.rest(), input.restSize());
      file = outside.string();
      break;
    case 2:
      file = "missing.raw";
      break;
    default:
      file = "folder";
      break;
  }

  QorTickSource::setVirtual(start);
  QorTSmartP<QorSample1Acq> driver(new QorSample1Acq);
  driver->setGrabCallBack(onFrame);
  QorTSmartP<QorCamera> baseline =
      newCamera("Baseline", QorCamera::grey, 1, 4, 1, 8, 4, "baseline.raw", 0, 0);
  driver->setCamera(*baseline);

  QorTSmartP<QorCamera> camera = newCamera("Fuzzed", colorType, storage, width, height, depth,
                                           frameBytes, file.c_str(), header, speed);
  for (QorLong k = 0; k < 3; ++k) {
    camera->setOffset(k, offsets[k]);
    camera->setGain(k, gains[k]);
  }
  try {
    driver->setCamera(*camera);
  } catch (QorException* e) {
    takeRefusal(e,
                {"notADefinedCamE", "negativeSizeE", "fileNotFoundE", "badHeaderE"});
    fuzzRequire(&driver->camera() == baseline.get() &&
                    contentOf(driver->image()) ==
                        std::vector<unsigned char>(kBaselineImage, kBaselineImage + 4),
                "a refused selection changed the selection or the image");
    return 0;
  }
  fuzzRequire(&driver->camera() == camera.get() && driver->image().size() == frameBytes,
              "a selection that does not hold the camera's frame");
  const std::vector<unsigned char> image = contentOf(driver->image());

  const veltrane::PixelInstructionSet widest = veltrane::pixelInstructionSet();
  QorTSmartP<Frame> last(new Frame);
  for (unsigned i = 0; i < operations; ++i) {
    const unsigned what = steps[i].what & 3;
    if (what == 3 && (steps[i].what & 4) == 0) {
      // A new gain or offset between frames, for one channel or all: the fast
      // path's tables must follow it.
      const float value = std::bit_cast<float>(steps[i].after);
      const QorLong channel = static_cast<QorLong>((steps[i].what >> 3) & 3) - 1;
      const bool gain = (steps[i].what & 32) != 0;
      if (channel < 0 && gain) driver->setCameraGain(value);
      if (channel < 0 && !gain) driver->setCameraOffset(value);
      if (channel >= 0 && gain) driver->setCameraGain(channel, value);
      if (channel >= 0 && !gain) driver->setCameraOffset(channel, value);
      continue;
    }
    QorTickSource::advance(steps[i].after);
    if (what == 3) {
      // The file is unchanged, so selecting again reads the same image.
      driver->setCamera(*camera);
      fuzzRequire(contentOf(driver->image()) == image, "selecting again read another image");
      continue;
    }
    if (what == 0) last = new Frame;
    // Bytes beyond the frame's pixels keep what the target held, through the
    // gain stage: the same start for every way of making the frame.
    if (last->size() != driver->image().size()) {
      last->setSize(driver->image().size());
      for (QorLong k = 0; k < last->size(); ++k)
        (*last)[k] = static_cast<unsigned char>(k * 37 + i);
    }
    if (what == 2) {
      grabEnd = {static_cast<int>(steps[i].what >> 2) % 4,
                 static_cast<int>(steps[i].what >> 4) % 4 + 1, 0};
      try {
        driver->grabFrames(*last, nullptr);
      } catch (QorException* e) {
        takeRefusal(e, {"indexOutOfRangeE", "fuzzCallbackE"});
      }
    } else {
      // The fast path, with every instruction set the processor has, makes the
      // checked form's bytes and fails where it fails.
      const std::vector<unsigned char> before = contentOf(*last);
      const FrameOutcome checked = checkedFrame(*driver, before);
      if (veltrane::usePixelInstructionSet(veltrane::PixelInstructionSet::portable)) {
        const FrameOutcome portable = snappedFrame(*driver, before);
        veltrane::usePixelInstructionSet(widest);
        fuzzRequire(portable == checked,
                    "the portable fast path made another frame than the checked form");
      }
      const FrameOutcome made = snap(*driver, *last);
      fuzzRequire(made == checked, "the fast path made another frame than the checked form");
    }
    fuzzRequire(last->size() == driver->image().size(), "a frame not sized to the image");
    fuzzRequire(!driver->grabbing(), "acquisition left running after a frame");
    fuzzRequire(driver->grabTarget() == last.get(), "the frame went to another buffer");
  }
  return 0;
}
