// Multi-page TIFF recordings read back with libtiff: every page's samples at
// full depth, in order, its description, and the refusals naming the page;
// stacks written page by page, compressed, past a full disk, unfinished.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Veltrane/Host.h"
#include "Veltrane/Images.h"

namespace {
veltrane::FrameImage picture(long width, long height, int channels, int bits, int seed) {
  veltrane::FrameImage image{width, height, channels, bits, {}};
  const size_t count = static_cast<size_t>(width * height * channels);
  for (size_t i = 0; i < count; ++i)
    image.samples.push_back(static_cast<std::uint16_t>((i * 7919 + seed * 104729) &
                                                       (bits == 8 ? 0xff : 0xffff)));
  return image;
}

// Every page of `file` as a FrameImage, by libtiff's reading side, and each
// page's description where asked for.
std::vector<veltrane::FrameImage> readPages(const std::string& file,
                                            std::vector<std::string>* descriptions = nullptr) {
  std::vector<veltrane::FrameImage> pages;
  TIFF* tiff = TIFFOpen(file.c_str(), "r");
  EXPECT_NE(nullptr, tiff) << file;
  if (tiff == nullptr) return pages;
  do {
    if (descriptions != nullptr) {
      const char* text = nullptr;
      descriptions->push_back(TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 ? text
                                                                                       : "");
    }
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, channels = 0, photometric = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK, photometric);
    veltrane::FrameImage page{width, height, channels, bits, {}};
    // Whole strips: compressed pages read as well as plain ones.
    std::vector<unsigned char> bytes(static_cast<size_t>(TIFFScanlineSize(tiff)) * height);
    for (tstrip_t strip = 0, at = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
      const tmsize_t got = TIFFReadEncodedStrip(tiff, strip, bytes.data() + at, -1);
      EXPECT_GT(got, 0) << "strip " << strip;
      if (got <= 0) break;
      at += static_cast<tstrip_t>(got);
    }
    for (size_t i = 0; i < size_t{width} * height * channels; ++i)
      page.samples.push_back(bits == 8 ? bytes[i]
                                       : reinterpret_cast<const std::uint16_t*>(bytes.data())[i]);
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return pages;
}

TEST(TiffWriter, EveryPageReadsBackAtFullDepth) {
  const struct {
    int channels, bits;
  } kCases[] = {{1, 8}, {1, 16}, {3, 8}, {3, 16}};
  const std::string file = testing::TempDir() + "/burst.tif";
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bits");
    // Odd sizes: rows that are not a multiple of any strip or word.
    std::vector<veltrane::FrameImage> frames;
    for (int k = 0; k < 5; ++k) frames.push_back(picture(37, 23, c.channels, c.bits, k));
    veltrane::writeTiff(file, frames);
    const std::vector<veltrane::FrameImage> pages = readPages(file);
    ASSERT_EQ(frames.size(), pages.size());
    for (size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k].width, pages[k].width);
      EXPECT_EQ(frames[k].height, pages[k].height);
      EXPECT_EQ(frames[k].bits, pages[k].bits);
      EXPECT_EQ(frames[k].samples, pages[k].samples) << "page " << k;
    }
    // The in-memory form is the file's bytes.
    EXPECT_EQ(veltrane::encodeTiff(frames).size(), std::filesystem::file_size(file));
  }
  std::remove(file.c_str());
}

// A camera of the writers' layouts, with frames of its own to write.
veltrane::CameraInfo camera(long width, long height, veltrane::PixelFormat format) {
  veltrane::CameraInfo info;
  info.name = "cam";
  info.width = width;
  info.height = height;
  info.colorType = format == veltrane::PixelFormat::rgb8 ? 2 : 1;
  info.storage = format == veltrane::PixelFormat::rgb8 ? 3 : 0;
  info.depth = format == veltrane::PixelFormat::grey16 ? 16 : 8;
  info.frameBytes = info.pictureBytes();
  return info;
}

// Frame k of `info` as its driver lays it out: the picture's samples.
std::vector<unsigned char> frameOf(const veltrane::CameraInfo& info, int k) {
  const int channels = info.colorType == 2 ? 3 : 1;
  const veltrane::FrameImage image =
      picture(info.width, info.height, channels, static_cast<int>(info.depth), k);
  std::vector<unsigned char> bytes;
  for (std::uint16_t sample : image.samples) {
    if (info.depth == 8) {
      bytes.push_back(static_cast<unsigned char>(sample));
    } else {
      unsigned char two[2];
      std::memcpy(two, &sample, 2);
      bytes.insert(bytes.end(), two, two + 2);
    }
  }
  return bytes;
}

std::string metadataOf(int k) {
  return "{\"index\":" + std::to_string(k) + ",\"parameters\":{\"mode\":\"a=b\"}}";
}

// What page 0's description holds after ImageJ's header: the page's own,
// with '=' as JSON writes it escaped.
std::string unescaped(const std::string& text) {
  const std::string escape = "\\u003d";
  std::string plain;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, escape.size(), escape) == 0) {
      plain += '=';
      at += escape.size();
    } else {
      plain += text[at++];
    }
  }
  return plain;
}

std::string lastLine(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  return left;
}

class TiffStackTest : public testing::Test {
protected:
  void SetUp() override {
    folder = testing::TempDir() + "/stack-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string folder;
};

// Each layout and compression round trips page by page, each page with its
// description, page 0 with ImageJ's header for the count finished.
TEST_F(TiffStackTest, EveryFrameAndItsDescriptionReadBack) {
  const veltrane::PixelFormat kFormats[] = {veltrane::PixelFormat::grey8,
                                            veltrane::PixelFormat::grey16,
                                            veltrane::PixelFormat::rgb8};
  const veltrane::TiffCompression kCompressions[] = {
      veltrane::TiffCompression::none, veltrane::TiffCompression::deflate,
      veltrane::TiffCompression::lzw, veltrane::TiffCompression::zstd};
  for (veltrane::PixelFormat format : kFormats) {
    for (veltrane::TiffCompression compression : kCompressions) {
      SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " " +
                   veltrane::tiffCompressionName(compression));
      if (!veltrane::tiffCompressionAvailable(compression)) continue;
      // Odd sizes: rows that fill no strip or word evenly.
      const veltrane::CameraInfo info = camera(37, 23, format);
      const std::string file = folder + "/stack.tif";
      veltrane::TiffStack stack(file, info, {.compression = compression, .expectedPages = 4});
      for (int k = 0; k < 4; ++k) stack.add(frameOf(info, k), metadataOf(k));
      EXPECT_EQ(4, stack.pages());
      stack.finish();
      EXPECT_EQ(std::filesystem::file_size(file), stack.bytesWritten());

      std::vector<std::string> descriptions;
      const std::vector<veltrane::FrameImage> pages = readPages(file, &descriptions);
      ASSERT_EQ(4u, pages.size());
      for (int k = 0; k < 4; ++k) {
        const veltrane::FrameImage& page = pages[static_cast<size_t>(k)];
        EXPECT_EQ(37, page.width);
        EXPECT_EQ(23, page.height);
        EXPECT_EQ(format == veltrane::PixelFormat::grey16 ? 16 : 8, page.bits);
        EXPECT_EQ(picture(37, 23, page.channels, page.bits, k).samples, page.samples)
            << "page " << k;
        EXPECT_EQ(metadataOf(k), unescaped(lastLine(descriptions[static_cast<size_t>(k)])));
      }
      EXPECT_EQ(0u, descriptions[0].rfind("ImageJ=", 0)) << descriptions[0];
      EXPECT_NE(std::string::npos, descriptions[0].find("\nimages=           4\n"));
      EXPECT_NE(std::string::npos, descriptions[0].find("\nframes=           4\n"));
      EXPECT_EQ(std::string::npos, lastLine(descriptions[0]).find('='));
      EXPECT_EQ(metadataOf(1), descriptions[1]);
    }
  }
  EXPECT_EQ(std::vector<std::string>{"stack.tif"}, folderEntries(folder));
}

TEST_F(TiffStackTest, AnUnfinishedStackLeavesNoFile) {
  const veltrane::CameraInfo info = camera(16, 8, veltrane::PixelFormat::grey8);
  {
    veltrane::TiffStack stack(folder + "/stack.tif", info);
    stack.add(frameOf(info, 0), metadataOf(0));
  }
  EXPECT_EQ(std::vector<std::string>{}, folderEntries(folder));
}

TEST(TiffWriter, RefusesPagesItCannotWriteNamingThePage) {
  veltrane::FrameImage short_ = picture(8, 8, 1, 8, 0);
  short_.samples.pop_back();
  const struct {
    std::vector<veltrane::FrameImage> pages;
    const char* says;
  } kCases[] = {
      {{}, "no page"},
      {{picture(8, 8, 1, 8, 0), picture(8, 8, 1, 16, 1)}, "page 1"},
      {{picture(8, 8, 1, 8, 0), picture(9, 8, 1, 8, 1)}, "page 1"},
      {{picture(8, 8, 2, 8, 0)}, "channels"},
      {{veltrane::FrameImage{8, 8, 1, 12, std::vector<std::uint16_t>(64)}}, "bits"},
      {{short_}, "63 samples"},
      {{veltrane::FrameImage{0, 8, 1, 8, {}}}, "0 x 8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.says);
    try {
      veltrane::encodeTiff(c.pages);
      ADD_FAILURE() << "not refused";
    } catch (const veltrane::Error& error) {
      EXPECT_EQ("frameFormatE", error.key());
      EXPECT_NE(std::string::npos, std::string(error.what()).find(c.says)) << error.what();
    }
  }
}
}  // namespace
