// veltranesrc in a running pipeline, beside what it is built on and what
// GStreamer offers instead, all in the same run at 1920x1080:
//
//   library/FORMAT/CASE/WxH      Camera::grab of the embedding library into one
//                                buffer: the driver's grabFrames, acquireFrame a frame
//   snap/FORMAT/CASE/WxH         Camera::snap into one buffer, as the element calls it
//   gstreamer/FORMAT/CASE/WxH    veltranesrc ! fakesink
//   videotestsrc/FORMAT/smpte/WxH      videotestsrc pattern=smpte ! fakesink, same caps
//   videobalance/FORMAT/smpte/WxH      videotestsrc ! videobalance ! fakesink (RGB only:
//                                      videobalance takes no grey)
//
// FORMAT is the caps' format (GRAY8, GRAY16_LE, RGB); CASE is identity
// (offset 0, gain 1) or general (offset 16.5, gain 1.25). Each pipeline runs
// freely (fakesink sync=false, keeping no last sample, so that each buffer
// goes back to the pool before the next frame, as the library's one buffer
// is reused); a batch is the time its sink takes for kBatch frames. The summary sets the element
// against its targets: time a frame at most 1.1 x the library's; frames a second at least 10 x
// videotestsrc's (identity), 10 x videobalance's (general, RGB) or 5 x videotestsrc's (general,
// grey).
//
//   make bench BENCH_ARGS='--benchmark_filter=gstreamer|videotestsrc'
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Veltrane/Host.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr long kBatch = 30;

struct Format {
  const char* caps;    // the caps' format
  const char* camera;  // the camera's name in the bench root
  int colorType, storage, depth, pixelBytes;
};
constexpr Format kFormats[] = {
    {"GRAY8", "grey8", 1, 1, 8, 1},
    {"GRAY16_LE", "grey16", 1, 1, 16, 2},
    {"RGB", "colour", 2, 3, 8, 3},
};

struct GainCase {
  const char* name;
  const char* offset;
  const char* gain;
};
constexpr GainCase kCases[] = {{"identity", "0", "1"}, {"general", "16.5", "1.25"}};

std::string size() { return std::to_string(kWidth) + "x" + std::to_string(kHeight); }

// An installation root with one 1920x1080 camera of each format, its test
// image noise (the worst case for the gain tables); gone at the end.
class BenchRoot {
 public:
  BenchRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veltranesrc-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    std::filesystem::create_directories(dir / "Drivers/Sample");
    std::filesystem::create_directories(dir / "Images");
    std::ofstream cameras(dir / "Drivers/Sample/Sample.cam");
    for (const Format& f : kFormats) {
      cameras << "[[camera]]\nname = \"" << f.camera << "\"\ncolor-type = " << f.colorType
              << "\nstorage = " << f.storage << "\nwidth = " << kWidth << "\nheight = " << kHeight
              << "\ndepth = " << f.depth << "\n[camera.parameters]\nSpeed = 1000\nFile = \""
              << f.camera << ".raw\"\n\n";
      std::vector<char> noise(static_cast<size_t>(kWidth) * kHeight * f.pixelBytes);
      std::uint64_t state = 0x9E3779B97F4A7C15u;
      for (char& byte : noise) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 24);
      }
      std::ofstream(dir / "Images" / (std::string(f.camera) + ".raw"), std::ios::binary)
          .write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
  }
  ~BenchRoot() { std::filesystem::remove_all(dir); }
  std::string path() const { return dir.string(); }

 private:
  std::filesystem::path dir;
};

BenchRoot* benchRoot = nullptr;

void countFrames(benchmark::State& state, const Format& format) {
  state.SetBytesProcessed(state.iterations() * kWidth * kHeight * format.pixelBytes);
  state.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// The bench root's camera of `format` with the gain stage of `gains`; the
// handle keeps its installation.
veltrane::Camera openCamera(const Format& format, const GainCase& gains) {
  veltrane::InstallationOptions where;
  where.root = benchRoot->path();
  veltrane::OpenOptions what;
  what.camera = format.camera;
  what.gain = {std::stof(gains.gain)};
  what.offset = {std::stof(gains.offset)};
  return veltrane::Installation(where).open(what);
}

void libraryGrab(benchmark::State& state, const Format& format, const GainCase& gains) {
  veltrane::Camera camera = openCamera(format, gains);
  long made = 0;
  auto run = [&](long frames) {
    veltrane::GrabOptions options;
    options.frames = frames;
    camera.grab(options, {}, [&](const veltrane::FrameInfo&) {
      ++made;
      return true;
    });
  };
  run(3);  // tables made, memory paged in
  while (state.KeepRunningBatch(kBatch)) run(kBatch);
  countFrames(state, format);
}

// The library call the element makes for each frame, into one buffer.
void librarySnap(benchmark::State& state, const Format& format, const GainCase& gains) {
  veltrane::Camera camera = openCamera(format, gains);
  std::vector<unsigned char> frame(static_cast<size_t>(camera.frameBytes()));
  long k = 0;
  camera.snap(frame, veltrane::frameTimeMs(k++, 30));
  for (auto _ : state) camera.snap(frame, veltrane::frameTimeMs(k++, 30));
  countFrames(state, format);
}

// A pipeline that runs freely while its sink's frames are counted.
class RunningPipeline {
 public:
  explicit RunningPipeline(const std::string& description) {
    GError* error = nullptr;
    pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(description + ": " + message);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      throw std::runtime_error(description + ": does not play");
  }
  ~RunningPipeline() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  // Until `count` more frames have reached the sink. The streaming thread
  // wakes this one only when the last of them arrives: woken at every frame,
  // the hand-over between the two threads cost as much as the element's own
  // work a frame, and the rows measured the benchmark.
  bool await(long count) {
    std::unique_lock<std::mutex> hold(lock);
    target = frames + count;
    const bool reached = changed.wait_for(hold, std::chrono::seconds(30),
                                          [&] { return frames >= target.load(); });
    target = kNever;
    return reached;
  }

 private:
  static constexpr long kNever = std::numeric_limits<long>::max();

  static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo*, gpointer self) {
    auto* running = static_cast<RunningPipeline*>(self);
    if (++running->frames >= running->target.load()) {
      std::lock_guard<std::mutex> hold(running->lock);
      running->changed.notify_all();
    }
    return GST_PAD_PROBE_OK;
  }

  GstElement* pipeline = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<long> frames{0};
  std::atomic<long> target{kNever};
};

void pipelineFrames(benchmark::State& state, const Format& format, const std::string& description) {
  RunningPipeline running(description);
  if (!running.await(5)) {
    state.SkipWithError("the pipeline makes no frames");
    return;
  }
  while (state.KeepRunningBatch(kBatch))
    if (!running.await(kBatch)) {
      state.SkipWithError("the pipeline stopped");
      return;
    }
  countFrames(state, format);
}

std::string capsOf(const Format& format) {
  return std::string("video/x-raw,format=") + format.caps + ",width=" + std::to_string(kWidth) +
         ",height=" + std::to_string(kHeight) + ",framerate=30/1";
}

void registerRows() {
  for (const Format& format : kFormats) {
    const std::string tail = std::string(format.caps) + "/";
    for (const GainCase& gains : kCases) {
      const std::string row = tail + gains.name + "/" + size();
      benchmark::RegisterBenchmark(
          ("library/" + row).c_str(),
          [&format, &gains](benchmark::State& state) { libraryGrab(state, format, gains); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(
          ("snap/" + row).c_str(),
          [&format, &gains](benchmark::State& state) { librarySnap(state, format, gains); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
      const std::string element = "veltranesrc root=" + benchRoot->path() +
                                  " camera=" + format.camera + " offset=" + gains.offset +
                                  " gain=" + gains.gain + " ! " + capsOf(format) +
                                  " ! fakesink name=sink sync=false enable-last-sample=false";
      benchmark::RegisterBenchmark(
          ("gstreamer/" + row).c_str(),
          [&format, element](benchmark::State& state) { pipelineFrames(state, format, element); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
    const std::string pattern = "videotestsrc pattern=smpte ! " + capsOf(format);
    benchmark::RegisterBenchmark(
        ("videotestsrc/" + tail + "smpte/" + size()).c_str(),
        [&format, pattern](benchmark::State& state) {
          pipelineFrames(state, format,
                         pattern + " ! fakesink name=sink sync=false enable-last-sample=false");
        })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    if (format.colorType == 2)
      benchmark::RegisterBenchmark(
          ("videobalance/" + tail + "smpte/" + size()).c_str(),
          [&format, pattern](benchmark::State& state) {
            pipelineFrames(state, format,
                           pattern +
                               " ! videobalance contrast=1.25 brightness=0.06 ! fakesink "
                               "name=sink sync=false");
          })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
  }
}

// The table as Google Benchmark prints it, then the element's ratios.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred &&
          (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median"))
        seconds[run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    benchmark::ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    std::ostream& out = GetOutputStream();
    out << "\nveltranesrc against its targets (time a frame over the library's; frames a\n"
           "second over GStreamer's own source with the same caps):\n";
    for (const Format& format : kFormats)
      for (const GainCase& gains : kCases) {
        const std::string row = std::string(format.caps) + "/" + gains.name + "/" + size();
        const std::string element = "gstreamer/" + row;
        if (!seconds.count(element)) continue;
        target(out, element, "library/" + row, 1.1, false);
        const std::string source = std::string(format.caps) + "/smpte/" + size();
        if (std::string(gains.name) == "identity")
          target(out, element, "videotestsrc/" + source, 10, true);
        else if (format.colorType == 2)
          target(out, element, "videobalance/" + source, 10, true);
        else
          target(out, element, "videotestsrc/" + source, 5, true);
      }
    benchmark::ConsoleReporter::Finalize();
  }

 private:
  // `faster`: the element's frames a second over the reference's, at least
  // `limit`; else its time over the reference's, at most `limit`.
  void target(std::ostream& out, const std::string& row, const std::string& reference, double limit,
              bool faster) {
    if (!seconds.count(reference)) return;
    const double ratio =
        faster ? seconds[reference] / seconds[row] : seconds[row] / seconds[reference];
    const bool met = faster ? ratio >= limit : ratio <= limit;
    char line[200];
    std::snprintf(line, sizeof line, "  %-32s %7.2f %s %-5g %-30s %s\n", row.c_str(), ratio,
                  faster ? "x the fps of, target >=" : "x the time of, target <=", limit,
                  reference.c_str(), met ? "met" : "NOT MET");
    out << line;
  }

  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  // This build's element beside just the system plugins the benchmark runs,
  // in a registry of the benchmark's own, unless the caller sets them.
  setenv("GST_PLUGIN_PATH", GST_PLUGIN_DIR, 0);
  setenv("GST_PLUGIN_SYSTEM_PATH", GST_SYSTEM_PLUGINS, 0);
  setenv("GST_REGISTRY", GST_BENCH_REGISTRY, 0);
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchRoot root;
  benchRoot = &root;
  registerRows();
  SummaryReporter table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
