// Multi-page TIFF recordings read back with libtiff: every page's samples at
// full depth, in order, and the refusals naming the page.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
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

// Every page of `file` as a FrameImage, by libtiff's reading side.
std::vector<veltrane::FrameImage> readPages(const std::string& file) {
  std::vector<veltrane::FrameImage> pages;
  TIFF* tiff = TIFFOpen(file.c_str(), "r");
  EXPECT_NE(nullptr, tiff) << file;
  if (tiff == nullptr) return pages;
  do {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, channels = 0, photometric = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK, photometric);
    veltrane::FrameImage page{width, height, channels, bits, {}};
    std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
    for (std::uint32_t y = 0; y < height; ++y) {
      EXPECT_EQ(1, TIFFReadScanline(tiff, row.data(), y, 0));
      for (size_t i = 0; i < size_t{width} * channels; ++i)
        page.samples.push_back(bits == 8 ? row[i]
                                         : reinterpret_cast<const std::uint16_t*>(row.data())[i]);
    }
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
