// A recording's encoders in the process: every frame written whole by one
// of several threads, the metadata in frame order naming exactly the frames
// on disk, and a failed frame ending the recording without tearing the files
// already written.
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "LibraryTestSupport.h"
#include "Veltrane/Host.h"
#include "Veltrane/Json.h"
#include "Veltrane/Recording.h"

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
)";

class RecordingTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.made());
    ASSERT_TRUE(out.made());
    root.writeCameraFile(kCameraFile);
    root.writeImage("g8.raw", noise(21, 1));
  }
  veltrane::Installation installation() const {
    return veltrane::Installation({.root = root.path(), .modules = {SAMPLE_MODULE}});
  }
  std::string frameFile(long index) const {
    // From lvalues: GCC 12 warns falsely (-Wrestrict) on literal + temporary.
    std::string name = "f";
    name += std::to_string(index);
    name += ".raw";
    return out.file(name);
  }
  // Options for `jobs` encoders writing frameFile(k), or `fileOf` (k).
  veltrane::RecordingOptions options(int jobs, std::function<std::string(long)> fileOf,
                                     const std::string& metadata) const {
    veltrane::RecordingOptions options;
    options.jobs = jobs;
    options.frameFile = std::move(fileOf);
    options.metadata = metadata;
    return options;
  }
  std::vector<std::string> linesOf(const std::string& file) const {
    std::vector<std::string> lines;
    std::istringstream text(readText(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
    return lines;
  }
  // Names of the temporary files left in the output folder.
  std::vector<std::string> leftOver() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
      if (entry.path().filename().string().front() == '.')
        names.push_back(entry.path().filename().string());
    return names;
  }

  HostRoot root;
  HostRoot out;
};

// With several encoders the files complete out of order; the metadata still
// lists every frame once, in frame order, as frameMetadata() makes it.
TEST_F(RecordingTest, EveryFrameIsWrittenAndItsMetadataIsTheFramesRecord) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  const veltrane::CameraInfo info = cam.info();
  const std::string metadata = out.file("frames.jsonl");
  std::vector<std::string> expected;
  std::vector<Bytes> frames;
  {
    veltrane::Recording recording(info, options(3, [&](long k) { return frameFile(k); }, metadata));
    cam.grab({.frames = 40, .fps = 7}, {}, [&](const veltrane::FrameInfo& f) {
      recording.add(f);
      // The recording's copy is its own: the grab's buffer is reused now.
      expected.push_back(veltrane::jsonLine(veltrane::frameMetadata(f, info, frameFile(f.index))) +
                         "\n");
      frames.emplace_back(f.bytes.begin(), f.bytes.end());
      if (f.index == 20) cam.setGain({2});  // settings travel with their frames
      return true;
    });
    recording.finish();
    const veltrane::Recording::Progress progress = recording.progress();
    EXPECT_EQ(40, progress.added);
    EXPECT_EQ(40, progress.written);
    EXPECT_EQ(0, progress.queued);
    EXPECT_EQ(40u * 21u + readText(metadata).size(), progress.bytes);
  }
  EXPECT_EQ(expected, linesOf(metadata));
  for (long k = 0; k < 40; ++k) EXPECT_EQ(frames[k], readBytes(frameFile(k))) << k;
  EXPECT_TRUE(leftOver().empty());
}

// A compressed stack beside the frame files: the encoders compress its pages
// ahead of their turn, its thread writes them in frame order.
TEST_F(RecordingTest, AStackCompressedByTheEncodersHoldsTheFramesInOrder) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  const veltrane::CameraInfo info = cam.info();
  veltrane::RecordingOptions stacked = options(3, [&](long k) { return frameFile(k); }, {});
  stacked.stack = out.file("stack.tif");
  stacked.stackOptions.compression = veltrane::TiffCompression::deflate;
  std::vector<Bytes> frames;
  {
    veltrane::Recording recording(info, stacked);
    cam.grab({.frames = 30, .fps = 7}, {}, [&](const veltrane::FrameInfo& f) {
      recording.add(f);
      frames.emplace_back(f.bytes.begin(), f.bytes.end());
      return true;
    });
    recording.finish();
  }
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(stacked.stack.c_str(), "r");
  ASSERT_NE(nullptr, tiff);
  std::vector<Bytes> pages;
  do {
    std::uint16_t compression = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(COMPRESSION_ADOBE_DEFLATE, compression);
    Bytes page;
    Bytes row(static_cast<size_t>(TIFFScanlineSize(tiff)));
    for (std::uint32_t y = 0; y < 3; ++y) {
      ASSERT_EQ(1, TIFFReadScanline(tiff, row.data(), y, 0));
      page.insert(page.end(), row.begin(), row.end());
    }
    pages.push_back(page);
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  EXPECT_EQ(frames, pages);
  for (long k = 0; k < 30; ++k) EXPECT_EQ(frames[k], readBytes(frameFile(k))) << k;
  EXPECT_TRUE(leftOver().empty());
}

// Frame 7 cannot be written (its folder is missing): the next add() or
// finish() raises that error, the frames written stay whole, the metadata
// names exactly them, in order, and no temporary file is left.
TEST_F(RecordingTest, AFailedFrameEndsTheRecordingAndTheMetadataEndsAtTheWholeFrames) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  const veltrane::CameraInfo info = cam.info();
  const std::string metadata = out.file("frames.jsonl");
  const std::string missing = out.file("missing/f7.raw");
  auto fileOf = [&](long k) { return k == 7 ? missing : frameFile(k); };
  veltrane::Recording recording(info, options(2, fileOf, metadata));
  long added = 0;
  // The grab ends with the recording's error at a frame after 7, however the
  // threads ran; a bounded grab, should it never come.
  const veltrane::Error grabError = errorOf([&] {
    cam.grab({.frames = 100000, .fps = 1000}, {}, [&](const veltrane::FrameInfo& f) {
      recording.add(f);
      ++added;
      return true;
    });
  });
  EXPECT_EQ("writeFileE", grabError.key());
  EXPECT_NE(std::string::npos, grabError.text().find(missing)) << grabError.text();
  EXPECT_GT(added, 7);
  const veltrane::Error finishError = errorOf([&] { recording.finish(); });
  EXPECT_EQ(grabError.text(), finishError.text());

  std::vector<long> onDisk;
  for (long k = 0; k < added; ++k)
    if (std::filesystem::exists(frameFile(k))) {
      onDisk.push_back(k);
      EXPECT_EQ(21u, std::filesystem::file_size(frameFile(k))) << k << " is whole";
    }
  std::vector<long> listed;
  for (const std::string& line : linesOf(metadata))
    listed.push_back(nlohmann::json::parse(line).at("index").get<long>());
  EXPECT_EQ(onDisk, listed);
  ASSERT_GE(listed.size(), 7u);
  EXPECT_EQ((std::vector<long>{0, 1, 2, 3, 4, 5, 6}), std::vector<long>(listed.begin(), listed.begin() + 7));
  EXPECT_EQ(listed.end(), std::find(listed.begin(), listed.end(), 7L));
  EXPECT_TRUE(leftOver().empty());
}

// A recording dropped unfinished keeps the frames it wrote but no metadata:
// the file was never put in place.
TEST_F(RecordingTest, ARecordingNotFinishedLeavesNoMetadata) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  const std::string metadata = out.file("frames.jsonl");
  {
    veltrane::Recording recording(cam.info(),
                                  options(2, [&](long k) { return frameFile(k); }, metadata));
    cam.grab({.frames = 5}, {}, [&](const veltrane::FrameInfo& f) {
      recording.add(f);
      return true;
    });
  }
  EXPECT_FALSE(std::filesystem::exists(metadata));
  EXPECT_TRUE(leftOver().empty());
  for (long k = 0; k < 5; ++k) {
    if (std::filesystem::exists(frameFile(k))) {
      EXPECT_EQ(21u, std::filesystem::file_size(frameFile(k))) << k;
    }
  }
}

// The metadata's folder is checked before any frame.
TEST_F(RecordingTest, AMetadataFileThatCannotBeWrittenIsRefusedAtOnce) {
  veltrane::Installation inst = installation();
  veltrane::Camera cam = inst.open({.camera = "g8"});
  const std::string metadata = out.file("missing/frames.jsonl");
  const veltrane::Error error =
      errorOf([&] { veltrane::Recording recording(cam.info(), options(1, {}, metadata)); });
  EXPECT_EQ("writeFileE", error.key());
  EXPECT_NE(std::string::npos, error.text().find(metadata)) << error.text();
}

}  // namespace
