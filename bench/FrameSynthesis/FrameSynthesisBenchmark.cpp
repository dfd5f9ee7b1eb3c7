// Frame synthesis against its physical limit: each row of the driver beside
// memcpy of the same frame bytes, measured in the same run, and the ratio
// reported as vs_memcpy.
//
//   make bench                       # the table; build/release/bench.json
//   make bench BENCH_ARGS='--benchmark_filter=1920x1080 --benchmark_repetitions=5'
//                                    # on a busy machine: read the medians
//
// Rows, for 640x480 and 1920x1080:
//   memcpy/FORMAT/WxH              the frame's bytes, 64-byte aligned like frame buffers
//   acquireFrame/FORMAT/CASE/WxH   the driver as the framework calls it
//   pixels/FORMAT/CASE/WxH         the pixel library alone: one plan applied to
//                                  the frame's rows, scrolled as the driver does
//   checked/FORMAT/CASE/WxH        the checked form alone
//   grabFrames/FORMAT/CASE/WxH     continuous acquisition, per frame; the callback
//                                  only freezes after a fixed count
//   host/FORMAT/CASE/WxH           a frame into the caller's memory through the
//                                  embedding library (Camera::snap), the sample
//                                  module loaded as every host loads it
// FORMAT is grey8, grey16 or colour (packed); CASE is identity (offset 0,
// gain 1), general (one offset and gain above 1), dark (an offset below 0,
// a gain above 1), dim (a gain below 1) or, for colour, channels (one each).
// Every row counts frames per second (fps) and allocations per frame
// (allocs_per_frame): through any global operator new of this program or the
// framework's allocator, and is labelled with the kernel frame synthesis takes
// for it. The test image is noise, the worst case for tables.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/TickCount.h"
#include "Qor/BaseEnv.h"
#include "Qor/Camera.h"
#include "Qor/Param.h"
#include "FrameSynthesis.h"
#include "PixelsTesting.h"
#include "RatioRows.h"
#include "Sample1Testing.h"
#include "Veltrane/Host.h"

namespace {
std::size_t heapAllocations = 0;

void* allocate(std::size_t bytes, std::size_t alignment) {
  ++heapAllocations;
  if (bytes == 0) bytes = 1;
  void* block =
      alignment <= alignof(std::max_align_t)
          ? std::malloc(bytes)
          : std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
}  // namespace

// Every global allocation of this program is counted. All forms are replaced,
// so that a sanitizer's own never meets a block of these.
void* operator new(std::size_t bytes) { return allocate(bytes, 0); }
void* operator new[](std::size_t bytes) { return allocate(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t a) {
  return allocate(bytes, std::size_t(a));
}
void* operator new[](std::size_t bytes, std::align_val_t a) {
  return allocate(bytes, std::size_t(a));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes, std::size_t(a));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, a, tag);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace {

using Frame = QorBuffer<unsigned char>;
using ratio_rows::Run;

std::size_t allocationsSoFar() {
  return heapAllocations + static_cast<std::size_t>(QorAllocator::allocations());
}

struct Format {
  const char* name;
  QorLong colorType, storage, depth, pixelBytes;
};
constexpr Format kFormats[] = {
    {"grey8", QorCamera::grey, 1, 8, 1},
    {"grey16", QorCamera::grey, 1, 16, 2},
    {"colour", QorCamera::colour, QorCamera::packed, 8, 3},
};

struct GainCase {
  const char* name;
  float offset[3];
  float gain[3];
};
constexpr GainCase kIdentity{"identity", {0, 0, 0}, {1, 1, 1}};
constexpr GainCase kGeneral{"general", {16.5f, 16.5f, 16.5f}, {1.25f, 1.25f, 1.25f}};
constexpr GainCase kDark{"dark", {-20.25f, -20.25f, -20.25f}, {1.5f, 1.5f, 1.5f}};
constexpr GainCase kDim{"dim", {12.0f, 12.0f, 12.0f}, {0.8f, 0.8f, 0.8f}};
constexpr GainCase kChannels{"channels", {8.0f, 0.0f, 24.5f}, {1.1f, 0.9f, 1.3f}};

struct Size {
  QorLong width, height;
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
constexpr Size kSizes[] = {{640, 480}, {1920, 1080}};

// The clock stands still 333 ms after selection, at Speed 1000: every frame
// is scrolled by the same odd distance, so every frame does the same work.
constexpr QorLong kSpeed = 1000;
constexpr DWORD kElapsedMs = 333;
constexpr int kFramesPerGrab = 64;

// A temporary installation root holding the test images, gone at the end.
class BenchRoot {
public:
  BenchRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    std::filesystem::create_directories(root / "Images");
    QorBaseEnv::setVeltranePath(QorString(root.c_str()));
  }
  ~BenchRoot() { std::filesystem::remove_all(root); }

  std::string path() const { return root.string(); }

  // The image file for a camera of that format and size, made on first use.
  std::string imageFor(const Format& format, Size size) {
    const std::string name = std::string(format.name) + "-" + size.name() + ".raw";
    const std::filesystem::path path = root / "Images" / name;
    if (!std::filesystem::exists(path)) {
      std::vector<unsigned char> noise(
          static_cast<size_t>(size.width * size.height * format.pixelBytes));
      std::uint64_t state = 0x9E3779B97F4A7C15u;
      for (unsigned char& byte : noise) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state >> 24);
      }
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(noise.data()),
                 static_cast<std::streamsize>(noise.size()));
    }
    return name;
  }

private:
  std::filesystem::path root;
};

BenchRoot* benchRoot = nullptr;

// A driver with one camera selected and a target of the frame's size bound
// (startGrab, then freeze, as after a snap).
struct SelectedCamera {
  SelectedCamera(const Format& format, Size size, const GainCase& gains)
      : frameBytes(size.width * size.height * format.pixelBytes) {
    driver = new QorSample1Acq;
    camera = new QorCamera;
    QorCamera& cam = *camera;
    cam.setName(QorString("Bench"));
    cam.setKind(format.colorType, format.storage);
    cam.setGeometry(size.width, size.height, format.depth);
    cam.setBufferSize(frameBytes);
    cam.addParam(*new QorIntParam(QorString("Speed"), kSpeed));
    cam.addParam(*new QorStringParam(QorString("File"),
                                     QorString(benchRoot->imageFor(format, size).c_str())));
    cam.addParam(*new QorIntParam(QorString("Header"), 0));
    for (QorLong k = 0; k < 3; ++k) {
      cam.setOffset(k, gains.offset[k]);
      cam.setGain(k, gains.gain[k]);
    }
    QorTickSource::setVirtual(0);
    driver->setCamera(cam);
    QorTickSource::setVirtual(kElapsedMs);
    frame = new Frame;
    driver->startGrab(*frame);
    driver->freeze();
  }

  // The kernel frame synthesis takes for this camera's frames: the same
  // layout through a synthesis of its own.
  const char* kernel(const Format& format, Size size, const GainCase& gains) const {
    QorFrameLayout layout;
    layout.packedColour = format.colorType == QorCamera::colour;
    layout.width = size.width;
    layout.height = size.height;
    layout.depth = format.depth;
    layout.shift = static_cast<long long>(kElapsedMs) * kSpeed / 1000;
    for (int k = 0; k < 3; ++k) {
      layout.offset[k] = gains.offset[k];
      layout.gain[k] = gains.gain[k];
    }
    std::vector<unsigned char> copy(static_cast<size_t>(frameBytes));
    QorFrameSynthesis synthesis;
    synthesis.makeFrame(layout, driver->image().data(), static_cast<size_t>(driver->image().size()),
                        copy.data(), copy.size());
    return nameOf(veltrane::PixelPlanTesting::kernel(synthesis.plan()));
  }

  const QorLong frameBytes;
  QorTSmartP<QorSample1Acq> driver;
  QorTSmartP<QorCamera> camera;
  QorTSmartP<Frame> frame;
};

void countFrames(benchmark::State& state, QorLong frameBytes, std::size_t allocations) {
  state.SetBytesProcessed(state.iterations() * frameBytes);
  state.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void memcpyFrame(benchmark::State& state, const Format& format, Size size) {
  const QorLong frameBytes = size.width * size.height * format.pixelBytes;
  Frame from;
  Frame to;
  from.setSize(frameBytes);
  to.setSize(frameBytes);
  std::memset(from.data(), 0x5A, static_cast<size_t>(frameBytes));
  std::memcpy(to.data(), from.data(), static_cast<size_t>(frameBytes));  // pages in place
  const std::size_t before = allocationsSoFar();
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), static_cast<size_t>(frameBytes));
    benchmark::ClobberMemory();
  }
  countFrames(state, frameBytes, allocationsSoFar() - before);
}

// The pixel library alone, on the noise the driver's rows read, scrolled by
// the driver's distance.
void pixelRows(benchmark::State& state, const Format& format, Size size, const GainCase& gains) {
  const QorLong frameBytes = size.width * size.height * format.pixelBytes;
  Frame from;
  Frame to;
  from.setSize(frameBytes);
  to.setSize(frameBytes);
  std::uint64_t noise = 0x9E3779B97F4A7C15u;
  for (QorLong i = 0; i < frameBytes; ++i) {
    noise ^= noise << 13;
    noise ^= noise >> 7;
    noise ^= noise << 17;
    from.data()[i] = static_cast<unsigned char>(noise >> 24);
  }
  const auto channels = static_cast<std::size_t>(format.colorType == QorCamera::colour ? 3 : 1);
  const veltrane::PixelPlan plan(static_cast<int>(format.depth), static_cast<int>(channels),
                                 {gains.offset, channels}, {gains.gain, channels});
  const auto pixelBytes = static_cast<std::size_t>(format.pixelBytes);
  const auto width = static_cast<std::size_t>(size.width);
  const veltrane::PixelRows rows{
      .to = to.data(),
      .from = from.data(),
      .rowBytes = width * pixelBytes,
      .count = static_cast<std::size_t>(size.height),
      .shiftBytes = static_cast<std::size_t>(kElapsedMs * kSpeed / 1000) % width * pixelBytes};
  plan.apply(rows);  // pages in place
  const std::size_t before = allocationsSoFar();
  for (auto _ : state) {
    plan.apply(rows);
    benchmark::ClobberMemory();
  }
  countFrames(state, frameBytes, allocationsSoFar() - before);
  state.SetLabel(nameOf(veltrane::PixelPlanTesting::kernel(plan)));
}

// acquireFrame as the framework calls it (virtual), or the checked form.
void acquireFrames(benchmark::State& state, const Format& format, Size size,
                   const GainCase& gains, bool checked) {
  SelectedCamera selected(format, size, gains);
  QorSample1Acq& driver = *selected.driver;
  QorAcquisition& acquisition = driver;
  // One frame first: tables made, caches warm.
  checked ? QorSample1AcqTesting::acquireFrameChecked(driver) : acquisition.acquireFrame();
  const std::size_t before = allocationsSoFar();
  for (auto _ : state) {
    checked ? QorSample1AcqTesting::acquireFrameChecked(driver) : acquisition.acquireFrame();
    benchmark::ClobberMemory();
  }
  countFrames(state, selected.frameBytes, allocationsSoFar() - before);
  if (!checked) state.SetLabel(selected.kernel(format, size, gains));
}

int framesBeforeFreeze = 0;

long freezeAfterCount(QorAcquisition& acquisition, QorBuffer<unsigned char>&, QorObject*) {
  if (--framesBeforeFreeze == 0) acquisition.freeze();
  return 0;
}

// Each iteration is one frame of a grabFrames call of kFramesPerGrab frames.
void grabFrames(benchmark::State& state, const Format& format, Size size, const GainCase& gains) {
  SelectedCamera selected(format, size, gains);
  QorAcquisition& acquisition = *selected.driver;
  acquisition.setGrabCallBack(freezeAfterCount);
  acquisition.acquireFrame();
  const std::size_t before = allocationsSoFar();
  while (state.KeepRunningBatch(kFramesPerGrab)) {
    framesBeforeFreeze = kFramesPerGrab;
    acquisition.grabFrames(*selected.frame, nullptr);
  }
  countFrames(state, selected.frameBytes, allocationsSoFar() - before);
}

// The camera of the embedding library's rows: one in the bench root's camera
// definition file for each format and size, named like the rows.
std::string hostCameraName(const Format& format, Size size) {
  return std::string(format.name) + "-" + size.name();
}

// The sample module loaded through the embedding library, on a camera
// definition file of every format and size, made on first use. Ended by main
// before the bench root goes (and before the framework's statics do).
std::optional<veltrane::Installation>* hostInstallationSlot = nullptr;

veltrane::Installation& hostInstallation() {
  std::optional<veltrane::Installation>& installation = *hostInstallationSlot;
  if (installation) return *installation;
  const std::filesystem::path cameraFile =
      std::filesystem::path(benchRoot->path()) / "Drivers/Sample/Sample.cam";
  std::filesystem::create_directories(cameraFile.parent_path());
  std::ofstream cameras(cameraFile);
  for (const Size& size : kSizes)
    for (const Format& format : kFormats)
      cameras << "[[camera]]\nname = \"" << hostCameraName(format, size) << "\"\n"
              << "color-type = " << format.colorType << "\nstorage = " << format.storage
              << "\nwidth = " << size.width << "\nheight = " << size.height
              << "\ndepth = " << format.depth << "\n[camera.parameters]\nSpeed = " << kSpeed
              << "\nFile = \"" << benchRoot->imageFor(format, size) << "\"\n\n";
  cameras.close();
  installation.emplace(veltrane::InstallationOptions{.root = benchRoot->path()});
  return *installation;
}

// Camera::snap into memory of the caller's (64-byte aligned, like the
// driver's own frame buffers), at the same standing moment as the other rows.
void hostFrames(benchmark::State& state, const Format& format, Size size, const GainCase& gains) {
  const size_t channels = format.colorType == QorCamera::colour ? 3 : 1;
  veltrane::Camera camera = hostInstallation().open(
      {.camera = hostCameraName(format, size),
       .gain = std::vector<float>(gains.gain, gains.gain + channels),
       .offset = std::vector<float>(gains.offset, gains.offset + channels)});
  Frame memory;
  memory.setSize(camera.frameBytes());
  const std::span<unsigned char> frame(memory.data(), static_cast<size_t>(memory.size()));
  camera.snap(frame, kElapsedMs);
  const std::size_t before = allocationsSoFar();
  for (auto _ : state) {
    camera.snap(frame, kElapsedMs);
    benchmark::ClobberMemory();
  }
  countFrames(state, memory.size(), allocationsSoFar() - before);
}

// Registered, and so reported, in this order: each memcpy row before the rows
// measured against it.
void registerRows() {
  for (const Size& size : kSizes) {
    for (const Format& format : kFormats) {
      const std::string tail = std::string(format.name) + "/";
      benchmark::RegisterBenchmark(("memcpy/" + tail + size.name()).c_str(),
                                   [&format, size](benchmark::State& state) {
                                     memcpyFrame(state, format, size);
                                   })
          ->Unit(benchmark::kMicrosecond);
      std::vector<const GainCase*> cases{&kIdentity, &kGeneral, &kDark, &kDim};
      if (format.colorType == QorCamera::colour) cases.push_back(&kChannels);
      for (const GainCase* gains : cases) {
        const std::string row = tail + gains->name + "/" + size.name();
        benchmark::RegisterBenchmark(("acquireFrame/" + row).c_str(),
                                     [&format, size, gains](benchmark::State& state) {
                                       acquireFrames(state, format, size, *gains, false);
                                     })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("pixels/" + row).c_str(),
                                     [&format, size, gains](benchmark::State& state) {
                                       pixelRows(state, format, size, *gains);
                                     })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("grabFrames/" + row).c_str(),
                                     [&format, size, gains](benchmark::State& state) {
                                       grabFrames(state, format, size, *gains);
                                     })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("host/" + row).c_str(),
                                     [&format, size, gains](benchmark::State& state) {
                                       hostFrames(state, format, size, *gains);
                                     })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("checked/" + row).c_str(),
                                     [&format, size, gains](benchmark::State& state) {
                                       acquireFrames(state, format, size, *gains, true);
                                     })
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

using ratio_rows::secondsOf;
using ratio_rows::split;
using ratio_rows::which;

// Ratios between rows of one run. Every row gets vs_memcpy, its time over
// that of memcpy of the same format and size (1 on the memcpy rows); the
// targets are summed up at the end. Repetitions are set against the same
// repetition, means and medians against means and medians.
class RowRatios {
public:
  void addTo(std::vector<std::vector<Run>>& held) {
    ratio_rows::inTwoPasses(held, [this](Run& run, bool measuring) {
      if (measuring)
        measure(run);
      else
        compare(run);
    });
  }

  void printSummary(std::ostream& out) const {
    if (summary.empty()) return;
    out << "\nTargets: time over that of memcpy of the frame bytes, for grabFrames\n"
           "(1920x1080) over that of acquireFrame\n";
    char line[160];
    for (const auto& [row, target] : summary) {
      std::snprintf(line, sizeof line, "  %-40s %6.2f  target %4g over %-12s %s\n", row.c_str(),
                    target.ratio, target.limit, target.over.c_str(),
                    target.ratio <= target.limit ? "met" : "NOT MET");
      out << line;
    }
  }

private:
  struct Target {
    double ratio;
    double limit;
    std::string over;
  };

  void measure(const Run& run) {
    const std::vector<std::string> part = split(run.run_name.str());
    if (part[0] == "memcpy" && part.size() == 3)
      memcpySeconds[part[1] + "/" + part[2] + "#" + which(run)] = secondsOf(run);
    if (part[0] == "acquireFrame")
      acquireSeconds[run.run_name.str() + "#" + which(run)] = secondsOf(run);
  }

  static double limitAt1920x1080(const std::string& format, const std::string& gains) {
    if (gains == "identity") return 1.1;
    if (format == "grey16") return gains == "dim" ? 1.3 : 1.6;
    return gains == "dark" ? 1.7 : 1.3;
  }

  void compare(Run& run) {
    const std::string row = run.run_name.str();
    const std::vector<std::string> part = split(row);
    if (part.size() < 3) return;
    const auto reference = memcpySeconds.find(part[1] + "/" + part.back() + "#" + which(run));
    if (reference == memcpySeconds.end()) return;
    const double ratio = secondsOf(run) / reference->second;
    run.counters["vs_memcpy"] = benchmark::Counter(ratio);
    // The targets, from the median where there are repetitions.
    if (run.aggregate_name == "mean") return;
    if (part[0] == "acquireFrame" && part.back() == "640x480") {
      summary[row] = {ratio, 1.7, "memcpy"};
      return;
    }
    if (part.back() != "1920x1080") return;
    if (part[0] == "acquireFrame") {
      summary[row] = {ratio, limitAt1920x1080(part[1], part[2]), "memcpy"};
    } else if (part[0] == "grabFrames" || part[0] == "host") {
      const auto acquire = acquireSeconds.find("acquireFrame" + row.substr(row.find('/')) + "#" +
                                               which(run));
      if (acquire != acquireSeconds.end())
        summary[row] = {secondsOf(run) / acquire->second, 1.05, "acquireFrame"};
    }
  }

  std::map<std::string, double> memcpySeconds;
  std::map<std::string, double> acquireSeconds;
  std::map<std::string, Target> summary;
};

std::string processorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}
}  // namespace

int main(int argc, char** argv) {
  const bool toFile = ratio_rows::writesFile(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("processor", processorName());
  benchmark::AddCustomContext(
      "frame synthesis",
      veltrane::pixelInstructionSet() == veltrane::PixelInstructionSet::avx2 ? "AVX2" : "portable");

  BenchRoot root;
  benchRoot = &root;
  std::optional<veltrane::Installation> installation;
  hostInstallationSlot = &installation;
  registerRows();
  // The table shows progress meanwhile and sums up the targets.
  ratio_rows::runRows<RowRatios>(toFile, true);
  benchmark::Shutdown();
  return 0;
}
