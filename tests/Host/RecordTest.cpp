// veltrane grab as a recorder: several encoders writing what one writes, a
// TIFF stack beside the frames, one metadata line a frame, and the ends a
// recording meets (an interruption, a full disk) leaving only whole files
// and metadata naming exactly them.
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "HostTestSupport.h"
#include "PngFile.h"

namespace {

const char* const kCameraFile = R"(
[[camera]]
name = "g8"
color-type = 1
width = 7
height = 3
depth = 8
[camera.parameters]
Speed = 3
File = "g8.raw"

[[camera]]
name = "g16"
color-type = 1
width = 7
height = 3
depth = 16
[camera.parameters]
Speed = 5
File = "g16.raw"

[[camera]]
name = "rgb"
color-type = 2
storage = 3
width = 7
height = 3
depth = 8
[camera.parameters]
Speed = 7
File = "rgb.raw"

[[camera]]
name = "large"
color-type = 1
width = 2000
height = 1000
depth = 8
[camera.parameters]
File = "large.raw"
)";

// A TIFF's pages: each one's samples as stored and its description.
struct TiffPages {
  std::vector<Bytes> pixels;
  std::vector<std::string> descriptions;
};

TiffPages readTiff(const std::string& file) {
  TiffPages pages;
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(file.c_str(), "r");
  if (tiff == nullptr) return pages;
  do {
    Bytes page;
    std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
    std::uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) break;
      page.insert(page.end(), row.begin(), row.end());
    }
    pages.pixels.push_back(page);
    char* description = nullptr;
    pages.descriptions.emplace_back(
        TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 ? description : "");
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return pages;
}

// A frame file's pixels, decoded by its kind.
Bytes pixelsOf(const std::string& file) {
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0) return readPng(file).pixels;
  const TiffPages pages = readTiff(file);
  return pages.pixels.size() == 1 ? pages.pixels[0] : Bytes();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> linesOf(const std::string& file) { return splitLines(readText(file)); }

long indexOf(const std::string& line) {
  std::smatch parts;
  return std::regex_search(line, parts, std::regex(R"(^\{"index": (\d+),)")) ? std::stol(parts[1])
                                                                              : -1;
}

std::string fileOf(const std::string& line) {
  std::smatch parts;
  return std::regex_search(line, parts, std::regex(R"re("file": "([^"]*)")re")) ? parts[1].str() : "";
}

// The line without what differs between two grabs of the same frames: the
// moment on the system clock and the file's folder.
std::string comparable(const std::string& line) {
  return std::regex_replace(std::regex_replace(line, std::regex(R"("timestampNs": \d+)"), ""),
                            std::regex(R"("file": "[^"]*/)"), "\"file\": \"");
}

class RecordTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.made());
    ASSERT_TRUE(out.made());
    root.writeCameraFile(kCameraFile);
    root.writeImage("g8.raw", noise(21, 1));
    root.writeImage("g16.raw", noise(42, 2));
    root.writeImage("rgb.raw", noise(63, 3));
    root.writeImage("large.raw", noise(2000 * 1000, 4));
  }

  std::vector<std::string> grab(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--root", root.path(), "grab"});
    return args;
  }

  // The names in `folder`, sorted.
  static std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool anyTemporary(const std::string& folder) {
    for (const std::string& name : namesIn(folder))
      if (name.front() == '.') return true;
    return false;
  }

  HostRoot root;
  HostRoot out;
};

// Four encoders complete files out of order: each file holds the pixels one
// encoder writes, the stack its pages in frame order, the metadata the same
// frames in the same order.
TEST_F(RecordTest, FourEncodersWriteWhatOneWrites) {
  const struct {
    const char* camera;
    const char* pattern;
    std::vector<std::string> extra;
  } kCases[] = {
      {"rgb", "f%02d.png", {}},
      {"g16", "f%02d.png", {"--png-level", "1"}},
      // The stack's pages compressed by the encoders, written in order.
      {"g16", "f%02d.tif", {"--tiff-compression", "deflate"}},
      {"rgb", "f%02d.tif", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.camera) + " " + c.pattern);
    for (const char* jobs : {"1", "4"}) {
      const std::string folder = out.file(jobs);
      std::filesystem::create_directories(folder);
      std::vector<std::string> args =
          grab({"--camera", c.camera, "--frames", "50", "--fps", "10", "--jobs", jobs, "--out",
                folder + "/" + c.pattern, "--stack", folder + "/stack.tif", "--metadata",
                folder + "/frames.jsonl"});
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const HostRun run = runVeltrane(args);
      ASSERT_EQ(0, run.status) << run.err;
      EXPECT_NE(std::string::npos, run.out.find(": 50 frames of camera")) << run.out;
      EXPECT_NE(std::string::npos, run.out.find("stack.tif: stack of 50 frames")) << run.out;
    }
    const TiffPages stack = readTiff(out.file("4/stack.tif"));
    ASSERT_EQ(50u, stack.pixels.size());
    const std::vector<std::string> one = linesOf(out.file("1/frames.jsonl"));
    const std::vector<std::string> four = linesOf(out.file("4/frames.jsonl"));
    ASSERT_EQ(50u, four.size());
    ASSERT_EQ(one.size(), four.size());
    for (int k = 0; k < 50; ++k) {
      SCOPED_TRACE(k);
      const Bytes expected = pixelsOf(out.file("1/" + numbered(c.pattern, k)));
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(expected, pixelsOf(out.file("4/" + numbered(c.pattern, k))));
      EXPECT_EQ(k, indexOf(four[k]));
      EXPECT_EQ(out.file("4/" + numbered(c.pattern, k)), fileOf(four[k]));
      EXPECT_EQ(comparable(one[k]), comparable(four[k]));
      // The stack's pages hold the frames' samples as TIFF frames do (PNG's
      // 16-bit samples are in another byte order).
      if (std::string(c.pattern).ends_with(".tif")) {
        EXPECT_EQ(expected, stack.pixels[k]);
      }
      // A page's description ends with its frame's metadata, naming the stack.
      const std::string& description = stack.descriptions[k];
      const std::string last = description.substr(description.rfind('\n') + 1);
      EXPECT_EQ(k, indexOf(last)) << description;
      EXPECT_EQ(out.file("4/stack.tif"), fileOf(last));
    }
    std::filesystem::remove_all(out.file("1"));
    std::filesystem::remove_all(out.file("4"));
  }
}

// A stack alone: its pages are the frames, and the metadata names it.
TEST_F(RecordTest, AStackAloneHoldsEveryFrame) {
  const std::string stackFile = out.file("stack.tif");
  const HostRun run = runVeltrane(grab({"--camera", "g8", "--frames", "9", "--stack", stackFile,
                                        "--metadata", out.file("frames.jsonl")}));
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(0u, run.out.find(stackFile + ": 9 frames of camera \"g8\"")) << run.out;
  const TiffPages stack = readTiff(stackFile);
  ASSERT_EQ(9u, stack.pixels.size());
  const std::vector<std::string> lines = linesOf(out.file("frames.jsonl"));
  ASSERT_EQ(9u, lines.size());
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(stackFile, fileOf(lines[k]));
    EXPECT_EQ(k, indexOf(lines[k]));
  }
  // The pages against frames snapped at the same moments (30 a second).
  for (int k : {0, 8}) {
    const std::string snap = out.file("snap.raw");
    ASSERT_EQ(0, runVeltrane({"--root", root.path(), "snap", "--camera", "g8", "--elapsed-ms",
                              std::to_string(k * 1000 / 30), "--out", snap})
                     .status);
    EXPECT_EQ(readBytes(snap), stack.pixels[k]) << k;
  }
  EXPECT_FALSE(anyTemporary(out.path()));
}

// Metadata into veltrane's own stdout (here a regular file, as a shell's
// redirection makes it): the lines go into the descriptor, before the
// summary, rather than a new file put in the redirection's place.
TEST_F(RecordTest, MetadataIntoStdoutComesBeforeTheSummary) {
  const HostRun run = runVeltrane(grab({"--camera", "g8", "--frames", "3", "--out",
                                        out.file("f%d.raw"), "--metadata", "/dev/stdout"}));
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(5u, lines.size()) << run.out;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(k, indexOf(lines[k])) << lines[k];
  EXPECT_NE(std::string::npos, lines[3].find(": 3 frames of camera \"g8\"")) << lines[3];
  EXPECT_EQ("/dev/stdout: metadata of 3 frames", lines[4]);
}

// A snapped TIFF carries the frame's record as a grab's TIFF frames do.
TEST_F(RecordTest, ASnappedTiffCarriesItsFramesMetadata) {
  const std::string file = out.file("g16.tif");
  const HostRun run = runVeltrane({"--root", root.path(), "snap", "--camera", "g16", "--gain",
                                   "2", "--elapsed-ms", "500", "--out", file});
  ASSERT_EQ(0, run.status) << run.err;
  const TiffPages pages = readTiff(file);
  ASSERT_EQ(1u, pages.descriptions.size());
  const std::string& description = pages.descriptions[0];
  EXPECT_EQ(0, indexOf(description)) << description;
  EXPECT_EQ(file, fileOf(description));
  for (const char* part : {"\"elapsedMs\": 500, ", "\"camera\": \"g16\"", "\"gain\": [2]"})
    EXPECT_NE(std::string::npos, description.find(part)) << part << " in " << description;
}

// A reader that stops early (`| head`) ends veltrane by SIGPIPE, as it
// ends any filter; the files being written go with it.
TEST_F(RecordTest, AReaderThatStopsEarlyLeavesNoTemporaryFile) {
  const HostRun run =
      HostProcess({"-c", "\"$0\" \"$@\" | head -n 1", VELTRANE_BIN, "--root", root.path(), "grab",
                   "--camera", "large", "--frames", "400", "--jobs", "4", "--out",
                   out.file("f%03d.raw"), "--metadata", "/dev/stdout"},
                  {}, "", "/bin/sh")
          .finish();
  EXPECT_EQ(0, indexOf(run.out)) << run.out;
  EXPECT_FALSE(anyTemporary(out.path()));
}

// Ctrl-C while one encoder is held up (frame 0 goes into a FIFO) and the
// others go on: the grab ends, the frames queued are finished, frame 0 too
// once it is read, and then every file is whole and the metadata lists
// exactly them in order, its last line naming the last file.
TEST_F(RecordTest, InterruptedRecordingLeavesWholeFilesAndTheirMetadata) {
  const std::string metadata = out.file("frames.jsonl");
  const std::string folder = out.file("frames");
  std::filesystem::create_directories(folder);
  const std::string fifo = folder + "/f000000.raw";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  HostProcess recorder(grab({"--camera", "g8", "--frames", "0", "--realtime", "--fps", "500",
                             "--jobs", "4", "--out", folder + "/f%06d.raw", "--metadata",
                             metadata}));
  ASSERT_GT(recorder.pid(), 0);
  // Ten frames past the held one, whichever a busy machine made it skip.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto framesThere = [&] {
    const std::vector<std::string> names = namesIn(folder);
    return std::count_if(names.begin(), names.end(), [](const auto& n) { return n[0] != '.'; });
  };
  while (framesThere() < 11 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(recorder.pid(), SIGINT);
  const Bytes frame = readFifo(fifo, deadline);
  const HostRun run = recorder.finish();
  EXPECT_EQ(130, run.status) << run.err;
  EXPECT_EQ(21u, frame.size());
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(run.err, parts,
                                std::regex(R"(veltrane: interrupted after (\d+) frames\n$)")))
      << run.err;
  const size_t made = std::stoul(parts[1].str());

  const std::vector<std::string> files = namesIn(folder);
  EXPECT_EQ(made, files.size());
  ASSERT_GE(files.size(), 11u);
  for (const std::string& name : files) {
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(f\d{6}\.raw)"))) << name;
    if (name != "f000000.raw") {
      EXPECT_EQ(21u, std::filesystem::file_size(folder + "/" + name)) << name << " is whole";
    }
  }
  const std::vector<std::string> lines = linesOf(metadata);
  ASSERT_EQ(files.size(), lines.size());
  for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(folder + "/" + files[k], fileOf(lines[k]));
  EXPECT_EQ(folder + "/" + files.back(), fileOf(lines.back()));
  EXPECT_FALSE(anyTemporary(folder));
  EXPECT_FALSE(anyTemporary(out.path()));
}

// SIGTERM during a recording into a stack alone: the stack is finished with
// the pages written, ImageJ's header counting them, and the metadata names
// the same frames.
TEST_F(RecordTest, InterruptedStackKeepsItsPagesAndCountsThem) {
  const std::string stackFile = out.file("stack.tif");
  const std::string metadata = out.file("frames.jsonl");
  HostProcess recorder(grab({"--camera", "g8", "--frames", "0", "--realtime", "--fps", "500",
                             "--stack", stackFile, "--metadata", metadata}));
  ASSERT_GT(recorder.pid(), 0);
  // Some pages in the stack's temporary file first, however slow the machine.
  auto temporaryBytes = [&] {
    std::uintmax_t most = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
      if (entry.path().filename().string().rfind(".stack.tif", 0) == 0)
        most = std::max(most, entry.file_size());
    return most;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (temporaryBytes() < 4000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(recorder.pid(), SIGTERM);
  const HostRun run = recorder.finish();
  EXPECT_EQ(143, run.status) << run.err;
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(run.err, parts,
                                std::regex(R"(veltrane: interrupted after (\d+) frames\n$)")))
      << run.err;
  const size_t made = std::stoul(parts[1].str());
  const TiffPages stack = readTiff(stackFile);
  EXPECT_GT(made, 2u);
  EXPECT_EQ(made, stack.pixels.size());
  EXPECT_EQ(made, linesOf(metadata).size());
  ASSERT_FALSE(stack.descriptions.empty());
  EXPECT_TRUE(std::regex_search(stack.descriptions[0],
                                std::regex("\nimages= *" + std::to_string(made) + "\n")))
      << stack.descriptions[0];
  EXPECT_FALSE(anyTemporary(out.path()));
}

// A file-size limit (as a full disk) stops the recording with the system's
// reason, naming the file that did not fit; veltrane itself keeps SIGXFSZ
// from ending it. What was written is whole: frames, the stack's pages, the
// metadata's lines, which name only frames that are there.
TEST_F(RecordTest, AFullDiskEndsTheRecordingWithEveryFileWhole) {
  const struct {
    const char* what;
    const char* camera;
    bool toStack;
    const char* full;  // the file that does not fit, or the start of its name
  } kCases[] = {
      {"the metadata fills", "g8", false, "frames.jsonl"},
      {"the stack fills", "g8", true, "stack.tif"},
      // Whichever of the first frames an encoder had first.
      {"no frame fits", "large", false, "f00000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HostRoot folder;
    ASSERT_TRUE(folder.made());
    const std::string metadata = folder.file("frames.jsonl");
    std::vector<std::string> args{"-c", "ulimit -f 16 && exec \"$0\" \"$@\"", VELTRANE_BIN};
    const std::vector<std::string> grabArgs =
        grab({"--camera", c.camera, "--frames", "5000", "--jobs", "3", "--metadata", metadata,
              c.toStack ? "--stack" : "--out",
              c.toStack ? folder.file("stack.tif") : folder.file("f%06d.raw")});
    args.insert(args.end(), grabArgs.begin(), grabArgs.end());
    const HostRun run = HostProcess(args, {}, "", "/bin/sh").finish();
    expectErrorLine(run, "writeFileE", folder.file(c.full));
    EXPECT_NE(std::string::npos, run.err.find(": File too large")) << run.err;
    EXPECT_FALSE(anyTemporary(folder.path()));

    const std::string text = readText(metadata);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "whole lines only";
    const std::vector<std::string> lines = linesOf(metadata);
    for (size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(static_cast<long>(k), indexOf(lines[k])) << lines[k];
      if (!c.toStack) {
        EXPECT_EQ(21u, std::filesystem::file_size(fileOf(lines[k]))) << lines[k];
      }
    }
    if (c.toStack) {
      const TiffPages stack = readTiff(folder.file("stack.tif"));
      ASSERT_GT(stack.pixels.size(), 1u);
      EXPECT_EQ(stack.pixels.size(), lines.size());
      const std::string& description = stack.descriptions.back();
      EXPECT_EQ(indexOf(lines.back()), indexOf(description.substr(description.rfind('\n') + 1)));
    } else if (std::string(c.camera) == "large") {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(std::vector<std::string>{"frames.jsonl"}, namesIn(folder.path()));
    } else {
      EXPECT_GT(lines.size(), 1u);
      for (const std::string& name : namesIn(folder.path()))
        if (name != "frames.jsonl") {
          EXPECT_EQ(21u, std::filesystem::file_size(folder.file(name))) << name;
        }
    }
  }
}

// So do the files of snap and the contact sheet, written whole or not at all.
TEST_F(RecordTest, AFileOverTheSizeLimitIsAnErrorNotTheEnd) {
  for (const char* file : {"large.raw", "large.png", "large.tif"}) {
    SCOPED_TRACE(file);
    HostRoot folder;
    ASSERT_TRUE(folder.made());
    const HostRun run =
        HostProcess({"-c", "ulimit -f 16 && exec \"$0\" \"$@\"", VELTRANE_BIN, "--root",
                     root.path(), "snap", "--camera", "large", "--out", folder.file(file)},
                    {}, "", "/bin/sh")
            .finish();
    expectErrorLine(run, "writeFileE", folder.file(file));
    EXPECT_NE(std::string::npos, run.err.find(": File too large")) << run.err;
    EXPECT_TRUE(namesIn(folder.path()).empty());
  }
}

}  // namespace
