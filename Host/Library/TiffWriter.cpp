#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "HostState.h"
#include "OutputFile.h"
#include "Veltrane/Images.h"

namespace veltrane {
namespace {
// The file as it grows, in memory: libtiff seeks back to write each page's
// directory offset, so it needs a file it can seek in.
struct TiffOutput {
  std::vector<unsigned char>* bytes = nullptr;
  std::uint64_t at = 0;
  char failure[256] = "";
};

// libtiff reads back what it wrote to link each page to the next.
tmsize_t onRead(thandle_t handle, void* data, tmsize_t size) {
  auto* out = static_cast<TiffOutput*>(handle);
  if (size < 0 || out->at >= out->bytes->size()) return 0;
  const size_t count = std::min<size_t>(static_cast<size_t>(size), out->bytes->size() - out->at);
  std::memcpy(data, out->bytes->data() + out->at, count);
  out->at += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t onWrite(thandle_t handle, void* data, tmsize_t size) {
  auto* out = static_cast<TiffOutput*>(handle);
  if (size < 0) return -1;
  const std::uint64_t end = out->at + static_cast<std::uint64_t>(size);
  if (end > out->bytes->size()) out->bytes->resize(end);
  std::memcpy(out->bytes->data() + out->at, data, static_cast<size_t>(size));
  out->at = end;
  return size;
}

toff_t onSeek(thandle_t handle, toff_t offset, int whence) {
  auto* out = static_cast<TiffOutput*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = out->at;
  if (whence == SEEK_END) base = out->bytes->size();
  out->at = base + offset;
  return out->at;
}

int onClose(thandle_t) { return 0; }
toff_t onSize(thandle_t handle) { return static_cast<TiffOutput*>(handle)->bytes->size(); }
int onMap(thandle_t, void**, toff_t*) { return 0; }
void onUnmap(thandle_t, void*, toff_t) {}

int onError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* out = static_cast<TiffOutput*>(user);
  if (out->failure[0] == '\0') std::vsnprintf(out->failure, sizeof out->failure, format, args);
  return 1;  // handled: nothing reaches libtiff's process-wide handler
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void checkPage(const FrameImage& page, size_t index, const FrameImage& first) {
  auto refuse = [&](const std::string& why) {
    throw hostError("frameFormatE", "TIFF page " + std::to_string(index) + ": " + why, __FILE__,
                    __LINE__);
  };
  if (page.bits != 8 && page.bits != 16)
    refuse("takes 8 or 16 bits a sample, not " + std::to_string(page.bits));
  if (page.channels != 1 && page.channels != 3)
    refuse("takes 1 (grey) or 3 (RGB) channels, not " + std::to_string(page.channels));
  if (page.width <= 0 || page.height <= 0 || page.width > 65535 || page.height > 65535)
    refuse("a size of " + std::to_string(page.width) + " x " + std::to_string(page.height) +
           " pixels is outside 1 … 65535");
  const size_t samples = static_cast<size_t>(page.width) * static_cast<size_t>(page.height) *
                         static_cast<size_t>(page.channels);
  if (page.samples.size() != samples)
    refuse(std::to_string(page.samples.size()) + " samples for a picture of " +
           std::to_string(samples));
  if (index > 0 && (page.width != first.width || page.height != first.height ||
                    page.channels != first.channels || page.bits != first.bits))
    refuse("its size or layout differs from the first page's");
}

// Only plain data and libtiff's own objects here: every path closes the
// handle before it returns.
bool encode(std::span<const FrameImage> pages, bool big, TiffOutput& output) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &output);
  TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &output);
  TIFF* tiff = TIFFClientOpenExt("burst", big ? "w8" : "w", &output, onRead, onWrite, onSeek,
                                 onClose, onSize, onMap, onUnmap, options);
  TIFFOpenOptionsFree(options);
  if (tiff == nullptr) return false;
  std::vector<unsigned char> row;
  bool written = true;
  for (size_t index = 0; written && index < pages.size(); ++index) {
    const FrameImage& page = pages[index];
    const size_t rowSamples = static_cast<size_t>(page.width) * page.channels;
    const size_t bytesPerSample = page.bits / 8;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(page.bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(page.channels));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 page.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(index),
                 static_cast<std::uint16_t>(std::min<size_t>(pages.size(), 65535)));
    // libtiff writes samples in the machine's order and marks the file so.
    row.resize(rowSamples * bytesPerSample);
    for (long y = 0; written && y < page.height; ++y) {
      const std::uint16_t* samples = page.samples.data() + static_cast<size_t>(y) * rowSamples;
      if (bytesPerSample == 1)
        for (size_t i = 0; i < rowSamples; ++i) row[i] = static_cast<unsigned char>(samples[i]);
      else
        std::memcpy(row.data(), samples, rowSamples * 2);
      written = TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
    }
    written = written && TIFFWriteDirectory(tiff) == 1;
  }
  TIFFClose(tiff);
  return written && output.failure[0] == '\0';
}
}  // namespace

std::vector<unsigned char> encodeTiff(std::span<const FrameImage> pages) {
  if (pages.empty()) throw hostError("frameFormatE", "TIFF: no page to write", __FILE__, __LINE__);
  std::uint64_t total = 0;
  for (size_t index = 0; index < pages.size(); ++index) {
    checkPage(pages[index], index, pages.front());
    total += pages[index].samples.size() * (pages[index].bits / 8);
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(static_cast<size_t>(total) + 4096);
  TiffOutput output;
  output.bytes = &bytes;
  // Classic TIFF's offsets are 32 bits; larger recordings take BigTIFF.
  const bool big = total > std::numeric_limits<std::uint32_t>::max() / 2;
  if (!encode(pages, big, output))
    throw hostError("frameFormatE",
                    std::string("TIFF: ") +
                        (output.failure[0] ? output.failure : "cannot write the pages"),
                    __FILE__, __LINE__);
  return bytes;
}

void writeTiff(const std::string& file, std::span<const FrameImage> pages) {
  const std::vector<unsigned char> bytes = encodeTiff(pages);
  detail::translated([&] { writeWholeFile(file, bytes.data(), bytes.size()); });
}
}  // namespace veltrane
