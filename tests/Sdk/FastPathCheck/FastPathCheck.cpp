// FastPathCheck ROOT: every camera of ROOT's sample definition file, at
// several moments of the scroll, with and without offset and gain: the frame
// acquireFrame makes equals the frame of the checked form, byte for byte.
// Prints how many frames it compared; exits 1 at the first difference.
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/TickCount.h"
#include "Qor/BaseEnv.h"
#include "Qor/Camera.h"
#include "Sample1Acq.h"

// The driver's view for checks: it declares this friend.
struct QorSample1AcqTesting {
  static void acquireFrameChecked(QorSample1Acq& driver) { driver.synthesizeFrame(false); }
};

namespace {
// A counted frame buffer holding a copy of `frame`.
QorBuffer<unsigned char>& copyOf(const QorBuffer<unsigned char>& frame) {
  auto* copy = new QorBuffer<unsigned char>;
  copy->setSize(frame.size());
  if (frame.size() != 0) std::memcpy(copy->data(), frame.data(), static_cast<size_t>(frame.size()));
  return *copy;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: FastPathCheck ROOT\n");
    return 2;
  }
  try {
    QorBaseEnv::setVeltranePath(QorString(argv[1]));
    QorTSmartP<QorSample1Acq> driver =
        new QorSample1Acq(QorString((std::string(argv[1]) + "/Drivers/Sample/Sample.cam").c_str()));
    const struct {
      DWORD ms;
      float offset[3], gain[3];
    } kMoments[] = {{0, {0, 0, 0}, {1, 1, 1}},
                    {1700, {0, 0, 0}, {1.5f, 1.5f, 1.5f}},
                    {2300, {40, 40, 40}, {1, 1, 1}},
                    {3100, {-20.5f, 3, 7}, {0.75f, 2, 1.25f}}};
    int compared = 0;
    for (QorLong c = 0; c < driver->cameraCount(); ++c) {
      QorCamera& camera = driver->cameraAt(c);
      for (const auto& moment : kMoments) {
        for (QorLong k = 0; k < 3; ++k) {
          camera.setOffset(k, moment.offset[k]);
          camera.setGain(k, moment.gain[k]);
        }
        QorTickSource::setVirtual(1000);
        driver->setCamera(camera);
        QorTickSource::setVirtual(1000 + moment.ms);
        QorTSmartP<QorBuffer<unsigned char>> fast = new QorBuffer<unsigned char>;
        driver->snapFrame(*fast);
        QorTSmartP<QorBuffer<unsigned char>> checked = &copyOf(*fast);
        std::memset(checked->data(), 0xEE, static_cast<size_t>(checked->size()));
        driver->setTarget(*checked);
        QorSample1AcqTesting::acquireFrameChecked(*driver);
        if (fast->size() != checked->size() ||
            std::memcmp(fast->data(), checked->data(), static_cast<size_t>(fast->size())) != 0) {
          std::fprintf(stderr, "camera \"%s\" at %u ms: the fast path differs from the checked form\n",
                       camera.name().c_str(), static_cast<unsigned>(moment.ms));
          return 1;
        }
        ++compared;
      }
    }
    std::printf("%d frames alike\n", compared);
    return compared > 0 ? 0 : 1;
  } catch (QorException* e) {
    std::fprintf(stderr, "raised %s\n", e->key());
    delete e;
    return 1;
  }
}
