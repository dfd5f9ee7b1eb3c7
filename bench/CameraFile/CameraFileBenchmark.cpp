// Reading the camera definition file as the number of cameras grows. Each
// iteration reads a file of N cameras and one of 8 N, and reports the time
// per camera of each and their ratio (per_camera_growth): 1 when reading is
// linear in the cameras, 8 when it grows with their square.
//
//   build/release/bin/CameraFileBenchmark
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "Qor/Acquisition.h"
#include "Sample1Acq.h"

namespace {
std::string cameraFile(long cameras) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("veltrane-bench-" + std::to_string(cameras) + "-cameras.cam");
  std::ofstream out(file);
  for (long i = 0; i < cameras; ++i)
    out << "[[camera]]\nname = \"camera " << i
        << "\"\ncolor-type = 1\nwidth = 4\nheight = 2\ndepth = 8\n";
  return file.string();
}

double secondsToMake(QorAcquisition& driver, const std::string& file) {
  const auto start = std::chrono::steady_clock::now();
  driver.make(QorString(file.c_str()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void makeCameras(benchmark::State& state) {
  const long small = state.range(0), large = 8 * small;
  const std::string smallFile = cameraFile(small), largeFile = cameraFile(large);
  QorTSmartP<QorSample1Acq> driver(new QorSample1Acq(QorString(smallFile.c_str())));
  double smallSeconds = 0, largeSeconds = 0;
  for (auto _ : state) {
    const double s = secondsToMake(*driver, smallFile);
    const double l = secondsToMake(*driver, largeFile);
    smallSeconds += s;
    largeSeconds += l;
    state.SetIterationTime(s + l);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["per_camera_us_small"] = smallSeconds / runs / small * 1e6;
  state.counters["per_camera_us_large"] = largeSeconds / runs / large * 1e6;
  state.counters["per_camera_growth"] = (largeSeconds / large) / (smallSeconds / small);
  std::filesystem::remove(smallFile);
  std::filesystem::remove(largeFile);
}
BENCHMARK(makeCameras)->Arg(2500)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
