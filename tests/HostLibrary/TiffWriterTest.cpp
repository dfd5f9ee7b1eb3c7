// Multi-page TIFF recordings read back with libtiff: every page's samples at
// full depth, in order, its description, and the refusals naming the page;
// stacks written page by page, compressed, past a full disk, unfinished.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TiffWriter.h"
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
    std::vector<std::string> given;
    for (int k = 0; k < 5; ++k) given.push_back(metadataOf(k));
    veltrane::writeTiff(file, frames, given);
    std::vector<std::string> descriptions;
    const std::vector<veltrane::FrameImage> pages = readPages(file, &descriptions);
    ASSERT_EQ(frames.size(), pages.size());
    // As a stack has them: ImageJ's header for the 5 first.
    EXPECT_EQ(0u, descriptions[0].find("ImageJ=1.11a\nimages=           5\n")) << descriptions[0];
    for (int k = 0; k < 5; ++k)
      EXPECT_EQ(metadataOf(k), unescaped(lastLine(descriptions[static_cast<size_t>(k)])));
    for (size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k].width, pages[k].width);
      EXPECT_EQ(frames[k].height, pages[k].height);
      EXPECT_EQ(frames[k].bits, pages[k].bits);
      EXPECT_EQ(frames[k].samples, pages[k].samples) << "page " << k;
    }
    // The in-memory form is the file's bytes.
    EXPECT_EQ(veltrane::encodeTiff(frames, given).size(), std::filesystem::file_size(file));
    const std::vector<std::string> tooFew(given.begin(), given.begin() + 4);
    EXPECT_THROW(veltrane::encodeTiff(frames, tooFew), veltrane::Error);
  }
  std::remove(file.c_str());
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

// Each layout and compression round trips page by page, written at once or
// encoded ahead, each page with its description, page 0 with ImageJ's header
// for the count finished.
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
      // Pages 0 and 2 encoded ahead on threads of their own, as a pool of
      // encoders does, beside the writing of the others.
      veltrane::TiffStack::Page ahead[2];
      std::thread first([&] { ahead[0] = stack.encode(frameOf(info, 0), metadataOf(0)); });
      std::thread third([&] { ahead[1] = stack.encode(frameOf(info, 2), metadataOf(2)); });
      first.join();
      stack.add(std::move(ahead[0]));
      stack.add(frameOf(info, 1), metadataOf(1));
      third.join();
      stack.add(std::move(ahead[1]));
      stack.add(frameOf(info, 3), metadataOf(3));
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
      // Every page has the orientation libtiff gave it: with it on page 0,
      // ImageJ reads each page's directory.
      TIFF* tiff = TIFFOpen(file.c_str(), "r");
      ASSERT_NE(nullptr, tiff);
      std::uint16_t orientation = 0;
      EXPECT_EQ(1, TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation));
      TIFFClose(tiff);
      EXPECT_NE(std::string::npos, descriptions[0].find("\nimages=           4\n"));
      EXPECT_NE(std::string::npos, descriptions[0].find("\nframes=           4\n"));
      EXPECT_EQ(std::string::npos, lastLine(descriptions[0]).find('='));
      EXPECT_EQ(metadataOf(1), descriptions[1]);
    }
  }
  EXPECT_EQ(std::vector<std::string>{"stack.tif"}, folderEntries(folder));
}

// Unfinished, destroyed or ended by force (a signal's handler ending the
// process), a stack leaves no file.
TEST_F(TiffStackTest, AnUnfinishedStackLeavesNoFile) {
  const veltrane::CameraInfo info = camera(16, 8, veltrane::PixelFormat::grey8);
  {
    veltrane::TiffStack stack(folder + "/stack.tif", info);
    stack.add(frameOf(info, 0), metadataOf(0));
  }
  EXPECT_EQ(std::vector<std::string>{}, folderEntries(folder));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    veltrane::TiffStack stack(folder + "/stack.tif", info);
    stack.add(frameOf(info, 0), metadataOf(0));
    veltrane::removeFilesInProgress();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::vector<std::string>{}, folderEntries(folder));
}

// What a command prints on its standard output, and how it ended.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  *status = pclose(pipe);
  return out;
}

std::string fileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The readers scientists use: tifffile's series (imread) gives every frame
// of the stack, which it takes for an ImageJ one, and every page's metadata;
// tiffinfo reads every directory without a complaint. Two pages and tiny ones
// are where a reader that takes the pictures for one block behind page 0
// goes wrong unless they are one.
TEST_F(TiffStackTest, TifffileAndTiffinfoReadTheStack) {
  const struct {
    const char* what;
    veltrane::PixelFormat format;
    veltrane::TiffCompression compression;
    long width, height;
    int pages;
    long expected;  // 0: BigTIFF
    bool inMemory;  // by writeTiff() rather than page by page
  } kCases[] = {
      {"two grey pages", veltrane::PixelFormat::grey8, veltrane::TiffCompression::none, 64, 48, 2,
       2, false},
      {"three tiny 16-bit pages", veltrane::PixelFormat::grey16, veltrane::TiffCompression::none,
       5, 3, 3, 3, false},
      {"three tiny RGB pages", veltrane::PixelFormat::rgb8, veltrane::TiffCompression::none, 5, 3,
       3, 3, false},
      {"16-bit grey", veltrane::PixelFormat::grey16, veltrane::TiffCompression::none, 40, 30, 6, 6,
       false},
      {"grey BigTIFF", veltrane::PixelFormat::grey8, veltrane::TiffCompression::none, 40, 30, 2, 0,
       false},
      {"RGB BigTIFF", veltrane::PixelFormat::rgb8, veltrane::TiffCompression::none, 41, 29, 17, 0,
       false},
      {"compressed RGB", veltrane::PixelFormat::rgb8, veltrane::TiffCompression::deflate, 40, 30,
       6, 0, false},
      {"two pages in memory", veltrane::PixelFormat::rgb8, veltrane::TiffCompression::none, 7, 5,
       2, 2, true},
      {"three tiny 16-bit pages in memory", veltrane::PixelFormat::grey16,
       veltrane::TiffCompression::none, 3, 1, 3, 3, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const veltrane::CameraInfo info = camera(c.width, c.height, c.format);
    const std::string file = folder + "/stack.tif";
    const bool rgb = c.format == veltrane::PixelFormat::rgb8;
    const int bits = c.format == veltrane::PixelFormat::grey16 ? 16 : 8;
    std::string frames;
    for (int k = 0; k < c.pages; ++k) {
      const std::vector<unsigned char> frame = frameOf(info, k);
      frames.append(frame.begin(), frame.end());
    }
    if (c.inMemory) {
      std::vector<veltrane::FrameImage> images;
      std::vector<std::string> given;
      for (int k = 0; k < c.pages; ++k) {
        images.push_back(picture(c.width, c.height, rgb ? 3 : 1, bits, k));
        given.push_back(metadataOf(k));
      }
      veltrane::writeTiff(file, images, given);
    } else {
      veltrane::TiffStack stack(file, info,
                                {.compression = c.compression, .expectedPages = c.expected});
      EXPECT_EQ(c.expected == 0, stack.big());
      // Every other page encoded ahead.
      for (int k = 0; k < c.pages; ++k) {
        if (k % 2)
          stack.add(stack.encode(frameOf(info, k), metadataOf(k)));
        else
          stack.add(frameOf(info, k), metadataOf(k));
      }
      // The size the file has once finished, before it is.
      const std::uint64_t expected = stack.bytesWritten();
      stack.finish();
      EXPECT_EQ(std::filesystem::file_size(file), expected);
      EXPECT_EQ(expected, stack.bytesWritten());
    }
    int status = -1;
    const std::string found = run(std::string(PYTHON_BIN) + " " + READ_STACK_SCRIPT + " " + file +
                                      " " + folder + "/samples.bin",
                                  &status);
    ASSERT_EQ(0, status) << found;
    const std::string pages = std::to_string(c.pages);
    EXPECT_NE(std::string::npos,
              found.find("\"imagej\": true, \"images\": " + pages + ", \"frames\": " + pages +
                         ", \"shape\": [" + pages + ", " + std::to_string(c.height) + ", " +
                         std::to_string(c.width) + (rgb ? ", 3" : "") + "], \"dtype\": \"" +
                         (bits == 16 ? "uint16" : "uint8") + "\""))
        << found;
    std::string metadata;
    for (int k = 0; k < c.pages; ++k)
      metadata += (k ? ", {\"index\": " : "{\"index\": ") + std::to_string(k) +
                  ", \"parameters\": {\"mode\": \"a=b\"}}";
    EXPECT_NE(std::string::npos, found.find("\"metadata\": [" + metadata + "]}")) << found;
    EXPECT_TRUE(fileBytes(folder + "/samples.bin") == frames);

    ASSERT_STRNE("", TIFFINFO_BIN) << "tiffinfo (libtiff-tools) is not installed";
    const std::string listing = run(std::string(TIFFINFO_BIN) + " " + file + " 2>&1", &status);
    EXPECT_EQ(0, status) << listing;
    EXPECT_EQ(std::string::npos, listing.find("Warning")) << listing;
    EXPECT_EQ(std::string::npos, listing.find("Error")) << listing;
    size_t directories = 0;
    for (size_t at = 0; (at = listing.find("TIFF Directory at offset", at)) != std::string::npos;
         ++at)
      ++directories;
    EXPECT_EQ(static_cast<size_t>(c.pages), directories) << listing;
    EXPECT_NE(std::string::npos, listing.find(metadataOf(c.pages - 1))) << listing;
  }
}

// ImageJ itself opens each stack with every slice's samples, compressed or
// not, page by page or from memory. (Debian's ImageJ reads no BigTIFF, and
// Deflate's pages without undoing their predictor.)
TEST_F(TiffStackTest, ImageJReadsEverySlice) {
  if (std::string(IMAGEJ_JAR).empty() || std::string(JAVA_BIN).empty() ||
      std::string(XVFB_RUN_BIN).empty())
    GTEST_SKIP() << "ImageJ's reader needs imagej (ij.jar, java) and xvfb (xvfb-run): not "
                    "installed";
  const struct {
    veltrane::PixelFormat format;
    veltrane::TiffCompression compression;
    long width, height;
    int pages;
    bool inMemory;
  } kCases[] = {
      {veltrane::PixelFormat::grey8, veltrane::TiffCompression::none, 64, 48, 2, false},
      {veltrane::PixelFormat::grey16, veltrane::TiffCompression::none, 5, 3, 3, false},
      {veltrane::PixelFormat::rgb8, veltrane::TiffCompression::none, 7, 5, 3, false},
      {veltrane::PixelFormat::rgb8, veltrane::TiffCompression::lzw, 40, 30, 4, false},
      {veltrane::PixelFormat::grey16, veltrane::TiffCompression::none, 6, 4, 2, true},
  };
  std::string files, expected;
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const auto& c = kCases[n];
    const veltrane::CameraInfo info = camera(c.width, c.height, c.format);
    const bool rgb = c.format == veltrane::PixelFormat::rgb8;
    const int bits = c.format == veltrane::PixelFormat::grey16 ? 16 : 8;
    const std::string file = folder + "/stack" + std::to_string(n) + ".tif";
    files += (n ? "," : "") + file;
    expected += "stack " + std::to_string(n) + ": " + std::to_string(c.pages) + " slices, " +
                std::to_string(rgb ? 24 : bits) + " bits\n";
    std::vector<veltrane::FrameImage> images;
    for (int k = 0; k < c.pages; ++k) {
      images.push_back(picture(c.width, c.height, rgb ? 3 : 1, bits, k));
      const std::vector<std::uint16_t>& samples = images.back().samples;
      long long sum = 0;
      for (size_t i = 0; i < samples.size() / (rgb ? 3 : 1); ++i) {
        const long long value = rgb ? (samples[3 * i] << 16) | (samples[3 * i + 1] << 8) |
                                          samples[3 * i + 2]
                                    : samples[i];
        sum += value * static_cast<long long>(i + 1);
      }
      expected += "slice " + std::to_string(k + 1) + ": " + std::to_string(sum) + "\n";
    }
    if (c.inMemory) {
      veltrane::writeTiff(file, images);
      continue;
    }
    veltrane::TiffStack stack(file, info, {.compression = c.compression, .expectedPages = c.pages});
    for (int k = 0; k < c.pages; ++k) stack.add(frameOf(info, k), metadataOf(k));
    stack.finish();
  }
  int status = -1;
  // Bounded: a dialog would wait for ever.
  const std::string found = run(std::string("timeout 300 ") + XVFB_RUN_BIN + " -a " + JAVA_BIN +
                                    " -jar " + IMAGEJ_JAR + " -batch " + SLICE_SUMS_MACRO + " " +
                                    files + " 2>&1",
                                &status);
  EXPECT_EQ(0, status) << found;
  // The macro's lines, whatever java says besides.
  std::string sums;
  for (size_t at = 0; at < found.size();) {
    const size_t end = std::min(found.find('\n', at), found.size());
    const std::string line = found.substr(at, end - at);
    if (line.rfind("stack ", 0) == 0 || line.rfind("slice ", 0) == 0) sums += line + "\n";
    at = end + 1;
  }
  EXPECT_EQ(expected, sums) << found;
}

// `file` holds the first `written` pages of a 40 x 30 grey stack whole, each
// with its frame's metadata, and ImageJ's header counts them.
void expectWholePages(const std::string& file, int written) {
  std::vector<std::string> descriptions;
  const std::vector<veltrane::FrameImage> pages = readPages(file, &descriptions);
  ASSERT_EQ(static_cast<size_t>(written), pages.size());
  for (int k = 0; k < written; ++k) {
    EXPECT_EQ(picture(40, 30, 1, 8, k).samples, pages[static_cast<size_t>(k)].samples) << k;
    EXPECT_EQ(metadataOf(k), unescaped(lastLine(descriptions[static_cast<size_t>(k)])));
  }
  char images[64];
  std::snprintf(images, sizeof images, "\nimages=%12d\n", written);
  EXPECT_NE(std::string::npos, descriptions[0].find(images)) << descriptions[0];
}

// At a file-size limit (a full disk alike) the page that does not fit fails
// with the system's reason and the process goes on (SIGXFSZ unhandled);
// finish() keeps every page before it, readable, counted in ImageJ's header.
// The limits fall at points all over a page: its samples, its directory.
TEST_F(TiffStackTest, AFullDiskKeepsThePagesWrittenWhole) {
  const veltrane::CameraInfo info = camera(40, 30, veltrane::PixelFormat::grey8);
  for (long limit = 6000; limit < 8000; limit += 173) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string file = folder + "/stack.tif";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_DFL);
      const rlimit fileSize{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_FSIZE, &fileSize);
      int code = 100;
      try {
        veltrane::TiffStack stack(file, info);
        try {
          for (int k = 0; k < 50; ++k) stack.add(frameOf(info, k), metadataOf(k));
        } catch (const veltrane::Error& error) {
          const std::string what = error.what();
          if (error.key() != "writeFileE" || what.find(file) == std::string::npos ||
              what.find(std::strerror(EFBIG)) == std::string::npos)
            _exit(101);
        }
        code = static_cast<int>(stack.pages());
        stack.finish();
      } catch (...) {
        code = 102;
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    const int written = WEXITSTATUS(status);
    ASSERT_GE(written, 1);
    ASSERT_LT(written, 50);
    expectWholePages(file, written);
    EXPECT_EQ(std::vector<std::string>{"stack.tif"}, folderEntries(folder));
    std::filesystem::remove(file);
  }
}

// Where the file system cannot reserve the directories' space, a disk that
// fills during the pages or at finish() (a file-size limit here, met only by
// the writes) costs the trailing pages whose directories do not fit: finish()
// keeps the others whole, linked and counted, and pages() says how many.
TEST_F(TiffStackTest, WithoutAReserveFinishDropsThePagesWhoseDirectoriesDoNotFit) {
  const veltrane::CameraInfo info = camera(40, 30, veltrane::PixelFormat::grey8);
  bool dropped = false;
  for (long limit = 6000; limit < 8000; limit += 173) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string file = folder + "/stack.tif";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      veltrane::detail::reserveStackDirectories(false);
      const rlimit fileSize{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_FSIZE, &fileSize);
      int code = 100;
      try {
        veltrane::TiffStack stack(file, info);
        try {
          for (int k = 0; k < 50; ++k) stack.add(frameOf(info, k), metadataOf(k));
        } catch (const veltrane::Error& error) {
          if (error.key() != "writeFileE") _exit(101);
        }
        const long added = stack.pages();
        stack.finish();
        code = static_cast<int>(stack.pages()) + (stack.pages() < added ? 64 : 0);
        if (stack.bytesWritten() != std::filesystem::file_size(file)) code = 103;
      } catch (...) {
        code = 102;
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    const int written = WEXITSTATUS(status) % 64;
    ASSERT_LT(WEXITSTATUS(status), 100);
    dropped = dropped || WEXITSTATUS(status) >= 64;
    ASSERT_GE(written, 1);
    expectWholePages(file, written);
    std::filesystem::remove(file);
  }
  EXPECT_TRUE(dropped) << "no limit fell where finish() had to drop a page";
}

// Classic TIFF while the pages expected stay below 4 GiB, BigTIFF when they
// may pass it or their count is not known: decided on the header, with no
// 4 GiB written. 2 MiB pages: about 1970 fit.
TEST_F(TiffStackTest, BigTiffOnlyWhereThePagesMayPassFourGiB) {
  const veltrane::CameraInfo info = camera(1024, 1024, veltrane::PixelFormat::grey16);
  const struct {
    long expected;
    veltrane::TiffCompression compression;
    bool big;
  } kCases[] = {{1, veltrane::TiffCompression::none, false},
                {1900, veltrane::TiffCompression::none, false},
                {2100, veltrane::TiffCompression::none, true},
                // Compressed pages may grow: fewer fit.
                {1900, veltrane::TiffCompression::deflate, true},
                {1200, veltrane::TiffCompression::deflate, false},
                {0, veltrane::TiffCompression::none, true}};
  const std::vector<unsigned char> frame = frameOf(info, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.expected) + " " + veltrane::tiffCompressionName(c.compression));
    const std::string file = folder + "/stack.tif";
    veltrane::TiffStack stack(file, info,
                              {.compression = c.compression, .expectedPages = c.expected});
    EXPECT_EQ(c.big, stack.big());
    stack.add(frame, metadataOf(0));
    stack.finish();
    const std::string bytes = fileBytes(file);
    ASSERT_GE(bytes.size(), 4u);
    std::uint16_t version = 0;
    std::memcpy(&version, bytes.data() + 2, 2);
    EXPECT_EQ(c.big ? 43 : 42, version);
    EXPECT_EQ(1u, readPages(file).size());
  }
}

// A frame file of its own: one page, compressed as asked, with the
// description as it is and no ImageJ header.
TEST_F(TiffStackTest, FrameFilesAreOnePage) {
  const veltrane::CameraInfo info = camera(33, 17, veltrane::PixelFormat::rgb8);
  for (const char* name : {"frame.tif", "frame.TIFF"}) {
    const std::string file = folder + "/" + name;
    veltrane::writeFrameFile(file, info, frameOf(info, 3),
                             {.tiffCompression = veltrane::TiffCompression::lzw,
                              .description = metadataOf(3)});
    std::vector<std::string> descriptions;
    const std::vector<veltrane::FrameImage> pages = readPages(file, &descriptions);
    ASSERT_EQ(1u, pages.size()) << name;
    EXPECT_EQ(picture(33, 17, 3, 8, 3).samples, pages[0].samples);
    EXPECT_EQ(metadataOf(3), descriptions[0]);
    TIFF* tiff = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(nullptr, tiff);
    std::uint16_t compression = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(COMPRESSION_LZW, compression);
    TIFFClose(tiff);
  }
}

// What a stack refuses, each naming the file, and no file left by any.
TEST_F(TiffStackTest, RefusalsNameTheFileAndLeaveNone) {
  const std::string file = folder + "/stack.tif";
  const veltrane::CameraInfo grey = camera(16, 8, veltrane::PixelFormat::grey8);
  veltrane::CameraInfo planar = camera(16, 8, veltrane::PixelFormat::rgb8);
  planar.storage = 1;
  const std::vector<unsigned char> shortFrame(16 * 8 - 1);
  const struct {
    const char* what;
    std::function<void()> refused;
    const char* key;
    const char* says;
  } kCases[] = {
      {"a layout pages do not hold", [&] { veltrane::TiffStack(file, planar); }, "frameFormatE",
       "do not hold"},
      {"a frame short of the picture",
       [&] {
         veltrane::TiffStack stack(file, grey);
         stack.add(shortFrame, "{}");
       },
       "frameFormatE", "127 bytes"},
      {"a frame short of the picture, encoded ahead",
       [&] {
         veltrane::TiffStack stack(file, grey);
         stack.encode(shortFrame, "{}");
       },
       "frameFormatE", "127 bytes"},
      {"no page", [&] { veltrane::TiffStack(file, grey).finish(); }, "frameFormatE", "no page"},
      {"a page after the end",
       [&] {
         veltrane::TiffStack stack(file, grey);
         stack.add(frameOf(grey, 0), "{}");
         stack.finish();
         std::filesystem::remove(file);
         stack.add(frameOf(grey, 1), "{}");
       },
       "frameFormatE", "finished already"},
      {"a folder that is not there",
       [&] { veltrane::TiffStack(folder + "/none/stack.tif", grey); }, "writeFileE",
       "No such file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      c.refused();
      ADD_FAILURE() << "not refused";
    } catch (const veltrane::Error& error) {
      EXPECT_EQ(c.key, error.key());
      const std::string what = error.what();
      EXPECT_NE(std::string::npos, what.find("stack.tif")) << what;
      EXPECT_NE(std::string::npos, what.find(c.says)) << what;
    }
    EXPECT_EQ(std::vector<std::string>{}, folderEntries(folder));
  }
  // A stack is read back as it is written: never into a FIFO or a device,
  // nor in place of one.
  ASSERT_EQ(0, mkfifo(file.c_str(), 0600));
  try {
    veltrane::TiffStack stack(file, grey);
    ADD_FAILURE() << "not refused";
  } catch (const veltrane::Error& error) {
    EXPECT_EQ("writeFileE", error.key());
    EXPECT_NE(std::string::npos, std::string(error.what()).find(file + ": not a regular file"))
        << error.what();
  }
  EXPECT_EQ(std::vector<std::string>{"stack.tif"}, folderEntries(folder));
}

TEST(TiffWriter, CompressionsByName) {
  EXPECT_EQ(veltrane::TiffCompression::none, veltrane::tiffCompressionNamed("none"));
  EXPECT_EQ(veltrane::TiffCompression::deflate, veltrane::tiffCompressionNamed("deflate"));
  EXPECT_EQ(veltrane::TiffCompression::lzw, veltrane::tiffCompressionNamed("lzw"));
  EXPECT_EQ(veltrane::TiffCompression::zstd, veltrane::tiffCompressionNamed("zstd"));
  EXPECT_EQ(std::nullopt, veltrane::tiffCompressionNamed("jpeg"));
  EXPECT_EQ(std::nullopt, veltrane::tiffCompressionNamed("Deflate"));
  // What any libtiff has.
  EXPECT_TRUE(veltrane::tiffCompressionAvailable(veltrane::TiffCompression::none));
  EXPECT_TRUE(veltrane::tiffCompressionAvailable(veltrane::TiffCompression::lzw));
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
