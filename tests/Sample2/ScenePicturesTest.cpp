// Image and sequence scenes: pictures read from PNG, TIFF and raw files, and
// a recording played back as the camera that made it.
#include <png.h>
#include <tiffio.h>

#include "Sample2Fixture.h"

namespace {
class ScenePictures : public Sample2Fixture {
protected:
  // Identity settings: a sample v of a picture becomes the ADU v again
  // (Illumination x t x QE is the full well, one electron an ADU).
  Settings playback(const char* pattern, const std::string& file, const char* format, int bits) {
    const double top = std::ldexp(1.0, bits) - 1.0;
    return {{"Pattern", pattern},        {"File", file},
            {"PixelFormat", format},     {"AdcBits", std::to_string(bits)},
            {"Noise", "off"},            {"Defects", "0"},
            {"DarkCurrent", "0"},        {"QuantumEfficiency", "100"},
            {"ExposureTime", "10000"},   {"FullWell", std::to_string(static_cast<long>(top))},
            {"Illumination", std::to_string(static_cast<long>(top * 100))},
            {"AcquisitionFrameRate", "10"}, {"SequenceRate", "10"}};
  }

  void writePng(const std::filesystem::path& path, const std::vector<unsigned char>& samples, bool deep) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = deep ? PNG_FORMAT_LINEAR_Y : PNG_FORMAT_GRAY;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, samples.data(), 0, nullptr)) << image.message;
  }

  void writeTiff(const std::filesystem::path& path, const std::vector<std::vector<unsigned char>>& pages) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(nullptr, tiff);
    for (const std::vector<unsigned char>& page : pages) {
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      for (int y = 0; y < kHeight; ++y)
        ASSERT_EQ(1, TIFFWriteScanline(tiff, const_cast<unsigned char*>(page.data()) + y * kWidth, y, 0));
      ASSERT_TRUE(TIFFWriteDirectory(tiff));
    }
    TIFFClose(tiff);
  }

  // Four noisy Mono8 frames of the ramp: the recording.
  std::vector<std::vector<unsigned char>> record() {
    select("Ramp", {{"PixelFormat", "Mono8"}, {"Seed", "5"}});
    std::vector<std::vector<unsigned char>> frames;
    for (std::uint64_t k = 0; k < 4; ++k) frames.push_back(frameBytes(k));
    return frames;
  }
};

// A recording (a folder of PNG files, a multi-page TIFF) played back is the
// recorded frames again, page k as frame k, looped.
TEST_F(ScenePictures, SequencePlaysTheRecordingBackLooped) {
  const std::vector<std::vector<unsigned char>> frames = record();
  std::filesystem::create_directories(root / "Images" / "take");
  for (size_t k = 0; k < frames.size(); ++k)
    writePng(root / "Images" / "take" / ("frame" + std::to_string(k) + ".png"), frames[k], false);
  writeTiff(root / "Images" / "take.tif", frames);
  for (const char* file : {"take", "take.tif"}) {
    SCOPED_TRACE(file);
    select("Flat", playback("sequence", file, "Mono8", 8));
    for (std::uint64_t k = 0; k < 9; ++k) ASSERT_EQ(frames[k % 4], frameBytes(k)) << "frame " << k;
  }
}

// An image scene is its picture: 16-bit PNG samples read back as Mono16
// ADU, and a raw file of the sensor's size; `image` of a multi-page file is
// its first page.
TEST_F(ScenePictures, ImageIsItsPicture) {
  std::vector<unsigned char> deep(kWidth * kHeight * 2);
  for (size_t i = 0; i < deep.size() / 2; ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>(i * 21 + 7);
    std::memcpy(deep.data() + 2 * i, &v, 2);
  }
  writePng(root / "Images" / "deep.png", deep, true);
  select("Flat", playback("image", "deep.png", "Mono16", 16));
  EXPECT_EQ(deep, frameBytes(3));

  const std::vector<std::vector<unsigned char>> frames = record();
  std::ofstream(root / "Images" / "take.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(frames[1].data()), static_cast<std::streamsize>(frames[1].size()));
  select("Flat", playback("image", "take.raw", "Mono8", 8));
  EXPECT_EQ(frames[1], frameBytes(5));
  writeTiff(root / "Images" / "take.tif", frames);
  select("Flat", playback("image", "take.tif", "Mono8", 8));
  EXPECT_EQ(frames[0], frameBytes(5));
}

TEST_F(ScenePictures, UnusablePicturesAreRefusedNamingTheFile) {
  std::ofstream(root / "Images" / "text.png") << "not a picture";
  std::filesystem::create_directories(root / "Images" / "empty");
  const struct {
    const char* pattern;
    const char* file;
    const char* key;
  } kCases[] = {{"image", "missing.png", "fileNotFoundE"},
                {"image", "text.png", "badImageE"},
                {"sequence", "empty", "badImageE"},
                {"image", "empty", "fileNotFoundE"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    QorCamera& cam = *driver->findCamera("Flat");
    cam.getParam("Pattern").setValue(c.pattern);
    cam.getParam("File").setValue(c.file);
    std::string argument;
    EXPECT_EQ(c.key, raisedKey([&] { driver->setCamera(cam); },
                               [&](const QorException& e) { argument = e.argument().c_str(); }));
    EXPECT_NE(std::string::npos, argument.find(c.file)) << argument;
  }
}
}  // namespace
