/*
 * Turns a picture path into pages of 16-bit samples at the sensor's size. A folder is recognised
 * first, then PNG and TIFF by file ending, and what is left is taken as raw bytes. The readers
 * bring their input to one in-memory form at the picture's own size; the scene's total is then
 * checked against the memory limit before the pictures are resampled one by one. Unusable input
 * leaves as a QorImageError that starts with the path.
 */
#include "ImageFiles.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {
// What a sequence may hold in memory, all pages together.
constexpr std::uintmax_t kMaxSceneBytes = 1ull << 30;

// A picture at its own size, as the readers hand it to fit(). `samples` holds width × height ×
// channels values, row after row without padding, which fit()'s index arithmetic relies on.
struct Picture {
  int width = 0, height = 0, channels = 1;
  std::vector<std::uint16_t> samples;  // fractions of 65535, interleaved
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw QorImageError(path + ": " + what);
}

Picture readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) fail(path, std::string("not a PNG file we can read: ") + image.message);
  // Both flags have to be taken here: `format` describes the file until the assignment below
  // replaces it with the layout wanted from libpng.
  const bool deep = (image.format & PNG_FORMAT_FLAG_LINEAR) != 0;
  const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  // 16-bit files are read as they are (the simplified reader takes them as
  // linear); 8-bit ones as their bytes.
  image.format = deep ? (colour ? PNG_FORMAT_LINEAR_RGB : PNG_FORMAT_LINEAR_Y)
                      : (colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY);
  Picture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.channels = colour ? 3 : 1;
  const size_t samples = static_cast<size_t>(image.width) * image.height * picture.channels;
  if (deep) {
    picture.samples.resize(samples);
    // A row stride of 0 asks for tightly packed rows, so the buffer is exactly `samples` long.
    if (!png_image_finish_read(&image, nullptr, picture.samples.data(), 0, nullptr))
      fail(path, std::string("unreadable PNG: ") + image.message);
  } else {
    std::vector<unsigned char> bytes(samples);
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr))
      fail(path, std::string("unreadable PNG: ") + image.message);
    picture.samples.resize(samples);
    // 255 × 257 = 65535, so full scale stays full scale; 128 becomes 32896.
    for (size_t i = 0; i < samples; ++i) picture.samples[i] = static_cast<std::uint16_t>(bytes[i] * 257);
  }
  return picture;
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

void silence(const char*, const char*, va_list) {}

std::vector<Picture> readTiff(const std::string& path, bool allPages) {
  // libtiff's handlers are global to the process and stay set after the return. With them silent,
  // failures show up here through return values alone.
  TIFFSetWarningHandler(silence);
  TIFFSetErrorHandler(silence);
  // The owner closes the file on the exceptions thrown by fail() as well.
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
  if (!tiff) fail(path, "not a TIFF file we can read");
  std::vector<Picture> pictures;
  // TIFFOpen has already loaded the first directory, so the body runs before TIFFReadDirectory
  // moves on. Without `allPages` the condition stops short and no second page is read.
  do {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, perPixel = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &perPixel);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    const std::string page = "page " + std::to_string(pictures.size() + 1);
    // A missing size tag leaves its 0 and is refused here. The planar layout matters for three
    // samples alone, since with one sample both layouts are the same.
    if ((bits != 8 && bits != 16) || (perPixel != 1 && perPixel != 3) ||
        (perPixel == 3 && planar != PLANARCONFIG_CONTIG) || width == 0 || height == 0)
      fail(path, page + " has " + std::to_string(perPixel) + " samples of " + std::to_string(bits) +
                     " bits a pixel; 8 or 16 bits, 1 or 3 contiguous samples are read");
    Picture picture;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.channels = perPixel;
    const size_t rowSamples = static_cast<size_t>(width) * perPixel;
    picture.samples.resize(rowSamples * height);
    std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize(tiff.get())));
    // Guards the loops below, which read this many bytes from the row: 100 pixels of three 16-bit
    // samples need 600.
    if (row.size() < rowSamples * (bits / 8)) fail(path, page + ": rows shorter than their pixels");
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff.get(), row.data(), y, 0) < 0) fail(path, page + ": row " + std::to_string(y) + " unreadable");
      std::uint16_t* out = picture.samples.data() + rowSamples * y;
      for (size_t i = 0; i < rowSamples; ++i) {
        if (bits == 8) {
          out[i] = static_cast<std::uint16_t>(row[i] * 257);
        } else {
          std::uint16_t v;
          std::memcpy(&v, row.data() + 2 * i, 2);  // libtiff gives the machine's order
          out[i] = v;
        }
      }
    }
    pictures.push_back(std::move(picture));
  } while (allPages && TIFFReadDirectory(tiff.get()));
  return pictures;
}

// Ignores the case of `text` but not of `ending`, which must be given in lower case. `text` is a
// copy because it is lowered in place.
bool endsWith(std::string text, const char* ending) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string end(ending);
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Nearest pixel to the sensor's size and channel count.
std::vector<std::uint16_t> fit(const Picture& picture, int width, int height, int channels) {
  std::vector<std::uint16_t> out(static_cast<size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    // Rounds down, so the result stays below picture.height: 4 rows onto 2 take rows 0 and 2, 2
    // rows onto 4 take 0, 0, 1, 1. The product is formed in 64 bits to keep it from overflowing
    // int.
    const int sy = static_cast<int>(static_cast<long long>(y) * picture.height / height);
    for (int x = 0; x < width; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * picture.width / width);
      const std::uint16_t* in = picture.samples.data() +
                                (static_cast<size_t>(sy) * picture.width + sx) * picture.channels;
      std::uint16_t* to = out.data() + (static_cast<size_t>(y) * width + x) * channels;
      if (picture.channels == channels) {
        std::copy(in, in + channels, to);
      } else if (channels == 1) {
        // The + 2 rounds to nearest: 100, 200, 50 gives 552 / 4 = 138. Full white gives 65535, so
        // the cast loses nothing.
        to[0] = static_cast<std::uint16_t>((in[0] + 2 * in[1] + in[2] + 2) / 4);
      } else {
        // What remains is a grey picture on a three-channel sensor.
        to[0] = to[1] = to[2] = in[0];
      }
    }
  }
  return out;
}
}  // namespace

QorScenePages qorReadScenePages(const std::string& path, int width, int height, int channels,
                                bool allPages) {
  std::vector<Picture> pictures;
  std::error_code error;
  // With the error code, a path that does not exist yields false instead of throwing, and the
  // reader chosen below reports it.
  if (std::filesystem::is_directory(path, error)) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
      if (entry.is_regular_file() && endsWith(entry.path().filename().string(), ".png"))
        names.push_back(entry.path().string());
    // Directory order is unspecified, so the sort fixes the page order. It compares characters,
    // not numbers: "f10.png" comes before "f2.png" unless the numbers are zero-padded.
    std::sort(names.begin(), names.end());
    // A folder that cannot be opened gives an empty iteration and is refused here too.
    if (names.empty()) fail(path, "a folder with no PNG file");
    if (!allPages) names.resize(1);
    for (const std::string& name : names) pictures.push_back(readPng(name));
  } else if (endsWith(path, ".png")) {
    pictures.push_back(readPng(path));
  } else if (endsWith(path, ".tif") || endsWith(path, ".tiff")) {
    pictures = readTiff(path, allPages);
  } else {
    // Raw: the sensor's pixels, row by row; a short file is dark where it ends.
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    // Bytes beyond this size in a longer file are ignored.
    std::vector<char> bytes(static_cast<size_t>(width) * height * channels, 0);
    std::ifstream file(path, std::ios::binary);
    if (!file) fail(path, "cannot be read");
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    picture.samples.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
      picture.samples[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) * 257);
    pictures.push_back(std::move(picture));
  }
  QorScenePages scene;
  scene.channels = channels;
  // Two bytes a sample, counted at the sensor's size and not the pictures' own: a 640 × 480 grey
  // page takes 614400 bytes, so 1747 pages fit the limit.
  const std::uintmax_t pageBytes = static_cast<std::uintmax_t>(width) * height * channels * 2;
  if (pageBytes * pictures.size() > kMaxSceneBytes)
    fail(path, std::to_string(pictures.size()) + " pages of " + std::to_string(pageBytes) +
                   " bytes are more than the 1 GiB a scene may hold");
  for (const Picture& picture : pictures) scene.pages.push_back(fit(picture, width, height, channels));
  return scene;
}
