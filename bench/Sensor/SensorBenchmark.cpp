// The sensor simulator against its references, each measured in the same
// run: memcpy of the same frame bytes (the physical limit of making a frame)
// and NumPy's Generator drawing the same Poisson and normal samples (what a
// script would do instead). Rows:
//   memcpy/FORMAT/WxH             the frame's bytes
//   sensor/FORMAT/MODEL/WxH       acquireFrame of the driver, the default bars
//                                 scene; MODEL full (shot, dark and read noise,
//                                 defects) or nonoise (Noise=off)
// Counters: fps; vs_memcpy, the frame's time over memcpy's; and on the full
// rows numpy_ms and vs_numpy, NumPy's time for the frame's draws over ours
// (NumPy from /usr/bin/python3, run once; absent where it is not installed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/TickCount.h"
#include "Qor/BaseEnv.h"
#include "Sample2Acq.h"

namespace {
struct Case {
  const char* camera;
  const char* format;
  int width, height;
};

const Case kCases[] = {
    {"Mono12 1920x1080", "Mono12", 1920, 1080},
    {"Mono12 1920x1080", "Mono8", 1920, 1080},
    {"BayerRG8 1280x1024", "BayerRG8", 1280, 1024},
    {"RGB8 640x480", "RGB8", 640, 480},
};

QorSample2Acq& driverFor(const Case& c, bool noise, QorTSmartP<QorBuffer<unsigned char>>& target) {
  static QorTSmartP<QorSample2Acq> driver;
  if (driver == nullptr) {
    QorBaseEnv::setVeltranePath(QorString(QOR_SAMPLE2_ROOT));
    driver = new QorSample2Acq(QorString(QOR_SAMPLE2_ROOT "/Drivers/QorSample2/Sample2.cam"));
  }
  QorTickSource::setVirtual(0);
  QorCamera& cam = *driver->findCamera(c.camera);
  cam.getParam("PixelFormat").setValue(c.format);
  cam.getParam("Noise").setValue(noise ? "on" : "off");
  cam.getParam("Pattern").setValue("bars");
  driver->setCamera(cam);
  target = new QorBuffer<unsigned char>;
  driver->startGrab(*target);
  return *driver;
}

double memcpyMs(size_t bytes) {
  std::vector<unsigned char> from(bytes, 1), to(bytes);
  double best = 1e30;
  for (int i = 0; i < 30; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// NumPy's time for one frame's draws: a Poisson sample of each pixel's mean
// electrons (the bars' levels of the default camera) and a normal one for its
// read noise, the best of five, or a negative value when NumPy is missing.
double numpyMs(int height, const std::vector<float>& meanRow) {
  std::string means;
  for (float m : meanRow) means += std::to_string(m) + ",";
  const std::string script =
      "import time, numpy as np\n"
      "rng = np.random.default_rng(1)\n"
      "row = np.array([" + means + "], dtype=np.float64)\n"
      "mu = np.tile(row, (" + std::to_string(height) + ", 1))\n"
      "best = 1e30\n"
      "for _ in range(5):\n"
      "    t = time.perf_counter()\n"
      "    e = rng.poisson(mu) + rng.normal(0.0, 2.5, mu.shape)\n"
      "    best = min(best, time.perf_counter() - t)\n"
      "print(best * 1000.0)\n";
  const std::string path = "/tmp/qor-sensor-numpy-" + std::to_string(::getpid()) + ".py";
  if (FILE* file = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), file);
    std::fclose(file);
  }
  double ms = -1.0;
  if (FILE* run = ::popen(("/usr/bin/python3 " + path + " 2>/dev/null").c_str(), "r")) {
    if (std::fscanf(run, "%lf", &ms) != 1) ms = -1.0;
    ::pclose(run);
  }
  std::remove(path.c_str());
  return ms;
}

void sensorFrame(benchmark::State& state, const Case& c, bool noise) {
  QorTSmartP<QorBuffer<unsigned char>> target;
  QorSample2Acq& driver = driverFor(c, noise, target);
  const size_t bytes = static_cast<size_t>(driver.camera().bufferSize());
  driver.acquireFrame();
  for (auto _ : state) {
    driver.acquireFrame();
    benchmark::DoNotOptimize(target->data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // memcpy of the same bytes right after the frames, in the same state of the machine.
  state.counters["memcpy_ms"] = memcpyMs(bytes);
  if (noise) {
    static std::map<std::string, double> numpy;
    const std::string key = std::string(c.format) + std::to_string(c.width);
    if (!numpy.count(key)) {
      // The mean electrons of the first row, as the model makes them.
      const QorSensorModel& model = driver.currentModel();
      QorScene bars;
      bars.pattern = QorPattern::bars;
      std::vector<float> brightness(static_cast<size_t>(c.width)), means;
      bars.brightness(c.width, c.height, 0, 0, c.width, c.format == std::string("RGB8") ? 1 : -1, 0.0,
                      brightness.data());
      const int channels = c.format == std::string("RGB8") ? 3 : 1;
      for (int rep = 0; rep < channels; ++rep)
        for (float b : brightness)
          means.push_back(static_cast<float>(model.meanElectrons(b * 1e6f, 1)));
      numpy[key] = numpyMs(c.height, means);
    }
    if (numpy[key] > 0) state.counters["numpy_ms"] = numpy[key];
  }
  driver.freeze();
}

void memcpyFrame(benchmark::State& state, size_t bytes) {
  std::vector<unsigned char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Ratios against the references, from each row's own time per frame.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown = runs;
    for (Run& run : shown) {
      const double frameMs = run.GetAdjustedRealTime() / timeUnitPerMs(run.time_unit);
      auto memcpyIt = run.counters.find("memcpy_ms");
      if (memcpyIt != run.counters.end()) run.counters["vs_memcpy"] = frameMs / memcpyIt->second.value;
      auto numpyIt = run.counters.find("numpy_ms");
      if (numpyIt != run.counters.end()) run.counters["vs_numpy"] = numpyIt->second.value / frameMs;
    }
    ConsoleReporter::ReportRuns(shown);
  }

private:
  static double timeUnitPerMs(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1.0;
      default: return 1e-3;
    }
  }
};
}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const int channels = c.format == std::string("RGB8") ? 3 : 1;
    const size_t bytes = static_cast<size_t>(c.width) * c.height * channels *
                         (std::string(c.format) == "Mono12" ? 2 : 1);
    benchmark::RegisterBenchmark(("memcpy/" + std::string(c.format) + "/" + size).c_str(), memcpyFrame, bytes)
        ->Unit(benchmark::kMillisecond);
    for (bool noise : {true, false})
      benchmark::RegisterBenchmark(
          ("sensor/" + std::string(c.format) + "/" + (noise ? "full" : "nonoise") + "/" + size).c_str(),
          sensorFrame, c, noise)
          ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
