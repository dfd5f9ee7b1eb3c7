#include <fcntl.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "HostState.h"
#include "OutputFile.h"
#include "TiffWriter.h"
#include "Veltrane/Images.h"

namespace veltrane {
namespace {
std::atomic<bool> reservingDirectories{true};

// Where libtiff's bytes go: a growing buffer (the view's burst, a frame file)
// or a file written in place (a stack). libtiff seeks back to link each page
// to the next, so both keep a position of their own; the file is written with
// pwrite() at it, so a seek costs no system call.
struct TiffOutput {
  std::vector<unsigned char>* bytes = nullptr;  // in memory, or
  int fd = -1;                                  // a file
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  // Once a write failed, every later one fails too: libtiff's clean-up must
  // not add a half directory to what the stack repairs.
  int writeError = 0;
  char failure[256] = "";
};

tmsize_t onRead(thandle_t handle, void* data, tmsize_t size) {
  auto* out = static_cast<TiffOutput*>(handle);
  if (size < 0 || out->at >= out->size) return 0;
  const size_t count = static_cast<size_t>(std::min<std::uint64_t>(
      static_cast<std::uint64_t>(size), out->size - out->at));
  if (out->bytes != nullptr) {
    std::memcpy(data, out->bytes->data() + out->at, count);
  } else {
    const ssize_t got = ::pread(out->fd, data, count, static_cast<off_t>(out->at));
    if (got < 0) return -1;
    out->at += static_cast<std::uint64_t>(got);
    return got;
  }
  out->at += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t onWrite(thandle_t handle, void* data, tmsize_t size) {
  auto* out = static_cast<TiffOutput*>(handle);
  if (size < 0 || out->writeError != 0) return -1;
  const std::uint64_t end = out->at + static_cast<std::uint64_t>(size);
  if (out->bytes != nullptr) {
    if (end > out->bytes->size()) out->bytes->resize(end);
    std::memcpy(out->bytes->data() + out->at, data, static_cast<size_t>(size));
  } else {
    const auto* from = static_cast<const unsigned char*>(data);
    std::uint64_t at = out->at;
    while (at < end) {
      const ssize_t written =
          ::pwrite(out->fd, from + (at - out->at), static_cast<size_t>(end - at),
                   static_cast<off_t>(at));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        out->writeError = written < 0 ? errno : ENOSPC;
        out->size = std::max(out->size, at);
        return -1;
      }
      at += static_cast<std::uint64_t>(written);
    }
  }
  out->at = end;
  out->size = std::max(out->size, end);
  return size;
}

toff_t onSeek(thandle_t handle, toff_t offset, int whence) {
  auto* out = static_cast<TiffOutput*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = out->at;
  if (whence == SEEK_END) base = out->size;
  out->at = base + offset;
  return out->at;
}

int onClose(thandle_t) { return 0; }
toff_t onSize(thandle_t handle) { return static_cast<TiffOutput*>(handle)->size; }
int onMap(thandle_t, void**, toff_t*) { return 0; }
void onUnmap(thandle_t, void*, toff_t) {}

int onError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* out = static_cast<TiffOutput*>(user);
  if (out->failure[0] == '\0') std::vsnprintf(out->failure, sizeof out->failure, format, args);
  return 1;  // handled: nothing reaches libtiff's process-wide handler
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff on `output`, its errors and warnings kept there. `mode` as
// TIFFOpen's: "w" (the machine's byte order, so 16-bit samples go out as they
// are), "w8" (BigTIFF), "rm" (reading, no mapping).
TIFF* openTiff(TiffOutput& output, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &output);
  TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &output);
  TIFF* tiff = TIFFClientOpenExt("tiff", mode, &output, onRead, onWrite, onSeek, onClose, onSize,
                                 onMap, onUnmap, options);
  TIFFOpenOptionsFree(options);
  return tiff;
}
TIFF* openTiff(TiffOutput& output, bool big) { return openTiff(output, big ? "w8" : "w"); }

// A page as it lies in memory and in the file: rows of width x channels
// samples of bits each, 16-bit ones in the machine's order.
struct PageLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 1;
  int bits = 8;
  size_t rowBytes() const { return size_t{width} * static_cast<size_t>(channels) * (bits / 8); }
  std::uint64_t bytes() const { return std::uint64_t{height} * rowBytes(); }
};

std::uint16_t codecOf(TiffCompression compression) {
  switch (compression) {
    case TiffCompression::deflate: return COMPRESSION_ADOBE_DEFLATE;
    case TiffCompression::lzw: return COMPRESSION_LZW;
    case TiffCompression::zstd: return COMPRESSION_ZSTD;
    case TiffCompression::none: break;
  }
  return COMPRESSION_NONE;
}

void checkCompression(TiffCompression compression, const std::string& file) {
  if (tiffCompressionAvailable(compression)) return;
  std::string available;
  for (TiffCompression c : {TiffCompression::none, TiffCompression::deflate, TiffCompression::lzw,
                            TiffCompression::zstd})
    if (tiffCompressionAvailable(c)) available += (available.empty() ? "" : ", ") +
                                                  tiffCompressionName(c);
  throw hostError("frameFormatE",
                  file + ": this libtiff cannot compress with " + tiffCompressionName(compression) +
                      "; it has " + available,
                  __FILE__, __LINE__);
}

// ImageJ's header, written with the page count right-aligned in a field of
// fixed width so that finish() can set it in place: ImageJ and tifffile both
// read a number past the spaces.
constexpr int kCountWidth = 12;
std::string imagejHeader(long pages) {
  char count[kCountWidth + 1];
  std::snprintf(count, sizeof count, "%*ld", kCountWidth, pages);
  // As tifffile writes a time series: ImageJ shows it with a time slider.
  return std::string("ImageJ=1.11a\nimages=") + count + "\nframes=" + count +
         "\nhyperstack=true\nloop=false\n";
}

// Page 0's description: ImageJ's header, then the page's own as its last line,
// with '=' written as JSON's \u003d so that neither ImageJ's nor tifffile's
// key=value reading takes the line for one of its keys.
std::string firstDescription(long pages, const std::string& description) {
  std::string text = imagejHeader(pages);
  for (char c : description) {
    if (c == '=')
      text += "\\u003d";
    else
      text += c;
  }
  return text;
}

// Strips of at most 8 MiB (a 1080p colour frame is one), of 256 KiB when
// compressed: the codecs lose little over that and readers decode in parts.
std::uint32_t rowsPerStrip(const PageLayout& layout, TiffCompression compression) {
  const size_t stripTarget = compression == TiffCompression::none ? 8u << 20 : 256u << 10;
  return static_cast<std::uint32_t>(
      std::clamp<size_t>(stripTarget / layout.rowBytes(), 1, layout.height));
}

// The tags of a page; its strips follow. `pageCount` 0: not known.
void setPageFields(TIFF* tiff, const PageLayout& layout, const std::string& description,
                   TiffCompression compression, long index, long pageCount) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, layout.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(layout.bits));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(layout.channels));
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
               layout.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, codecOf(compression));
  if (compression != TiffCompression::none)
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // Fast levels, for recording at a camera's rate: on a 1080p colour frame
  // Zstandard's 1 took a fourteenth of the time of libtiff's default 9 for
  // the same size; Deflate's 1 half the time of its 6 for 6 % more.
  if (compression == TiffCompression::deflate) TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, 1);
  if (compression == TiffCompression::zstd) TIFFSetField(tiff, TIFFTAG_ZSTD_LEVEL, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  // What readers assume anyway, said: ImageJ reads every page's directory of
  // a stack whose first page has it.
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  if (pageCount > 0 && index < 65535)
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(index),
                 static_cast<std::uint16_t>(std::min<long>(pageCount, 65535)));
  if (!description.empty()) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip(layout, compression));
}

// Writes one page and its directory. Uncompressed samples go out as they lie,
// a strip of many rows in one write; compressed ones strip by strip through a
// copy, since the codecs may work in the buffer they are given.
bool writePage(TIFF* tiff, const PageLayout& layout, const unsigned char* data,
               const std::string& description, TiffCompression compression, long index,
               long pageCount) {
  setPageFields(tiff, layout, description, compression, index, pageCount);
  const size_t rowBytes = layout.rowBytes();
  const std::uint32_t stripRows = rowsPerStrip(layout, compression);
  std::vector<unsigned char> copy;
  for (std::uint32_t row = 0, strip = 0; row < layout.height; row += stripRows, ++strip) {
    const std::uint32_t rows = std::min(stripRows, layout.height - row);
    const unsigned char* from = data + size_t{row} * rowBytes;
    const tmsize_t size = static_cast<tmsize_t>(size_t{rows} * rowBytes);
    tmsize_t written = 0;
    if (compression == TiffCompression::none) {
      // Raw strips are written as given, never changed.
      written = TIFFWriteRawStrip(tiff, strip, const_cast<unsigned char*>(from), size);
    } else {
      copy.assign(from, from + size);
      written = TIFFWriteEncodedStrip(tiff, strip, copy.data(), size);
    }
    if (written < 0) return false;
  }
  return TIFFWriteDirectory(tiff) == 1;
}

// A page whose strips are encoded already.
bool writeEncodedPage(TIFF* tiff, const PageLayout& layout,
                      const std::vector<std::vector<unsigned char>>& strips,
                      const std::string& description, TiffCompression compression, long index) {
  setPageFields(tiff, layout, description, compression, index, 0);
  for (size_t strip = 0; strip < strips.size(); ++strip)
    if (TIFFWriteRawStrip(tiff, static_cast<std::uint32_t>(strip),
                          const_cast<unsigned char*>(strips[strip].data()),
                          static_cast<tmsize_t>(strips[strip].size())) < 0)
      return false;
  return TIFFWriteDirectory(tiff) == 1;
}

// ImageJ's layout of an uncompressed stack, which libtiff cannot write (it
// puts each directory behind its page's samples): the header, page 0's
// directory, then every page's samples back to back, then the directories of
// the other pages, linked in order. Readers that know ImageJ's files (ImageJ,
// tifffile's series) take the pictures of an uncompressed stack of images=N
// for N blocks one after another behind page 0; every other reader follows
// the directories. The tags are those libtiff writes for such a page, in the
// machine's byte order as the header says.
constexpr std::uint16_t kShort = 3, kLong = 4, kAscii = 2, kLong8 = 16;

std::uint64_t evenUp(std::uint64_t at) { return at + (at & 1); }
std::uint64_t headerBytes(bool big) { return big ? 16 : 8; }

std::vector<unsigned char> tiffHeader(bool big) {
  std::vector<unsigned char> header(headerBytes(big), 0);
  const char order = std::endian::native == std::endian::little ? 'I' : 'M';
  header[0] = header[1] = static_cast<unsigned char>(order);
  const std::uint16_t version = big ? 43 : 42;
  std::memcpy(header.data() + 2, &version, 2);
  if (big) {
    const std::uint16_t offsetSize = 8, zero = 0;
    const std::uint64_t first = 16;
    std::memcpy(header.data() + 4, &offsetSize, 2);
    std::memcpy(header.data() + 6, &zero, 2);
    std::memcpy(header.data() + 8, &first, 8);
  } else {
    const std::uint32_t first = 8;
    std::memcpy(header.data() + 4, &first, 4);
  }
  return header;
}

// Where a page's directory, as appended, holds what is patched later.
struct PlacedDirectory {
  std::uint64_t nextField = 0;    // the offset of the next directory
  std::uint64_t description = 0;  // the description's first byte
  std::uint64_t end = 0;          // behind its values, even
};

// Appends to `out` (which ends at file offset `at`, even) the directory of a
// page whose samples lie at `data`, the values that do not fit in its
// entries behind it, linked to `next`. `pageCount` 0: no PageNumber.
PlacedDirectory appendDirectory(std::vector<unsigned char>& out, std::uint64_t at, bool big,
                                const PageLayout& layout, std::string_view description,
                                std::uint64_t data, long index, long pageCount,
                                std::uint64_t next) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint64_t count;
    std::vector<unsigned char> value;
  };
  std::vector<Entry> entries;
  auto add = [&](std::uint16_t tag, std::uint16_t type, const auto& values) {
    Entry entry{tag, type, values.size(), {}};
    for (auto v : values) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&v);
      entry.value.insert(entry.value.end(), bytes, bytes + sizeof v);
    }
    entries.push_back(std::move(entry));
  };
  auto shorts = [&](std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
    add(tag, kShort, std::vector<std::uint16_t>(values));
  };
  const auto channels = static_cast<std::uint16_t>(layout.channels);
  const std::vector<std::uint16_t> bits(channels, static_cast<std::uint16_t>(layout.bits));
  const std::vector<std::uint16_t> sampleFormat(channels, SAMPLEFORMAT_UINT);
  const std::uint32_t stripRows = rowsPerStrip(layout, TiffCompression::none);
  std::vector<std::uint64_t> offsets, counts;
  for (std::uint32_t row = 0; row < layout.height; row += stripRows) {
    offsets.push_back(data + std::uint64_t{row} * layout.rowBytes());
    counts.push_back(std::uint64_t{std::min(stripRows, layout.height - row)} * layout.rowBytes());
  }
  // BigTIFF's offsets are LONG8; its byte counts too, unless there are
  // several strips, whose counts take the narrowest type their size allows,
  // as in classic TIFF.
  auto strile = [&](std::uint16_t tag, const std::vector<std::uint64_t>& values) {
    const std::uint64_t stripBytes = std::uint64_t{stripRows} * layout.rowBytes();
    const bool narrowCounts = tag == TIFFTAG_STRIPBYTECOUNTS && values.size() > 1;
    if (big && !(narrowCounts && stripBytes <= 0xFFFFFFFFu)) return add(tag, kLong8, values);
    if (narrowCounts && stripBytes <= 0xFFFFu)
      return add(tag, kShort, std::vector<std::uint16_t>(values.begin(), values.end()));
    add(tag, kLong, std::vector<std::uint32_t>(values.begin(), values.end()));
  };
  add(TIFFTAG_SUBFILETYPE, kLong, std::vector<std::uint32_t>{FILETYPE_PAGE});
  shorts(TIFFTAG_IMAGEWIDTH, {static_cast<std::uint16_t>(layout.width)});
  shorts(TIFFTAG_IMAGELENGTH, {static_cast<std::uint16_t>(layout.height)});
  add(TIFFTAG_BITSPERSAMPLE, kShort, bits);
  shorts(TIFFTAG_COMPRESSION, {COMPRESSION_NONE});
  shorts(TIFFTAG_PHOTOMETRIC,
         {static_cast<std::uint16_t>(layout.channels == 3 ? PHOTOMETRIC_RGB
                                                          : PHOTOMETRIC_MINISBLACK)});
  // As libtiff takes it: up to a NUL.
  description = description.substr(0, description.find('\0'));
  const size_t descriptionEntry = entries.size();
  if (!description.empty()) {
    Entry entry{TIFFTAG_IMAGEDESCRIPTION, kAscii, description.size() + 1, {}};
    entry.value.assign(description.begin(), description.end());
    entry.value.push_back(0);
    entries.push_back(std::move(entry));
  }
  strile(TIFFTAG_STRIPOFFSETS, offsets);
  shorts(TIFFTAG_ORIENTATION, {ORIENTATION_TOPLEFT});
  shorts(TIFFTAG_SAMPLESPERPIXEL, {channels});
  shorts(TIFFTAG_ROWSPERSTRIP, {static_cast<std::uint16_t>(stripRows)});
  strile(TIFFTAG_STRIPBYTECOUNTS, counts);
  shorts(TIFFTAG_PLANARCONFIG, {PLANARCONFIG_CONTIG});
  if (pageCount > 0 && index < 65535)
    shorts(TIFFTAG_PAGENUMBER, {static_cast<std::uint16_t>(index),
                                static_cast<std::uint16_t>(std::min<long>(pageCount, 65535))});
  add(TIFFTAG_SAMPLEFORMAT, kShort, sampleFormat);

  const std::uint64_t entryBytes = big ? 20 : 12, fieldBytes = big ? 8 : 4;
  const std::uint64_t countBytes = big ? 8 : 2;
  const std::uint64_t directoryEnd = at + countBytes + entries.size() * entryBytes + fieldBytes;
  auto put = [&](auto value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
  };
  PlacedDirectory placed;
  if (big)
    put(std::uint64_t{entries.size()});
  else
    put(static_cast<std::uint16_t>(entries.size()));
  std::uint64_t values = directoryEnd;
  for (size_t k = 0; k < entries.size(); ++k) {
    const Entry& entry = entries[k];
    put(entry.tag);
    put(entry.type);
    if (big)
      put(entry.count);
    else
      put(static_cast<std::uint32_t>(entry.count));
    std::vector<unsigned char> field(fieldBytes, 0);
    if (entry.value.size() <= fieldBytes) {
      std::copy(entry.value.begin(), entry.value.end(), field.begin());
      if (k == descriptionEntry && !description.empty())
        placed.description = at + countBytes + k * entryBytes + 4 + (big ? 8 : 4);
    } else {
      if (k == descriptionEntry && !description.empty()) placed.description = values;
      if (big) {
        std::memcpy(field.data(), &values, 8);
      } else {
        const auto narrow = static_cast<std::uint32_t>(values);
        std::memcpy(field.data(), &narrow, 4);
      }
      values = evenUp(values + entry.value.size());
    }
    out.insert(out.end(), field.begin(), field.end());
  }
  placed.nextField = at + countBytes + entries.size() * entryBytes;
  if (big)
    put(next);
  else
    put(static_cast<std::uint32_t>(next));
  for (const Entry& entry : entries) {
    if (entry.value.size() <= fieldBytes) continue;
    out.insert(out.end(), entry.value.begin(), entry.value.end());
    if (entry.value.size() & 1) out.push_back(0);
  }
  placed.end = values;
  return placed;
}

// The bytes appendDirectory() appends for such a page.
std::uint64_t directoryBytes(bool big, const PageLayout& layout, std::string_view description,
                             long pageCount) {
  std::vector<unsigned char> scratch;
  return appendDirectory(scratch, 0, big, layout, description, 0, 0, pageCount, 0).end;
}

// Whether pages of this layout might pass classic TIFF's 32-bit offsets:
// each page's samples (compressed ones may grow by half in the worst case),
// its directory and a description of up to 64 KiB, with a margin of 16 MiB.
std::uint64_t pageBound(const PageLayout& layout, TiffCompression compression) {
  std::uint64_t bound = layout.bytes();
  if (compression != TiffCompression::none) bound += bound / 2 + 4096;
  return bound + 4096;
}
constexpr std::uint64_t kDescriptionAllowance = 64u << 10;
constexpr std::uint64_t kClassicLimit = (std::uint64_t{1} << 32) - (16u << 20);

bool needsBigTiff(const PageLayout& layout, TiffCompression compression, long pages) {
  if (pages <= 0) return true;
  const std::uint64_t perPage = pageBound(layout, compression) + kDescriptionAllowance;
  return perPage > kClassicLimit / static_cast<std::uint64_t>(pages);
}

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

// The camera's frames as pages: the layouts TIFF pages hold, in 1 … 65535
// pixels each way; `file` names it in the refusal.
PageLayout cameraLayout(const CameraInfo& camera, const std::string& file) {
  const std::optional<PixelFormat> format = camera.format();
  if (!format)
    throw hostError("frameFormatE",
                    file + ": camera \"" + camera.name + "\" has a layout (colour type " +
                        std::to_string(camera.colorType) + ", storage " +
                        std::to_string(camera.storage) + ", depth " +
                        std::to_string(camera.depth) +
                        ") that TIFF pages do not hold; they take 8- or 16-bit grey or 8-bit "
                        "packed colour",
                    __FILE__, __LINE__);
  if (camera.width <= 0 || camera.height <= 0 || camera.width > 65535 || camera.height > 65535)
    throw hostError("frameFormatE",
                    file + ": camera \"" + camera.name + "\" has a size of " +
                        std::to_string(camera.width) + " x " + std::to_string(camera.height) +
                        " pixels, outside the 1 … 65535 TIFF pages take",
                    __FILE__, __LINE__);
  PageLayout layout;
  layout.width = static_cast<std::uint32_t>(camera.width);
  layout.height = static_cast<std::uint32_t>(camera.height);
  layout.channels = *format == PixelFormat::rgb8 ? 3 : 1;
  layout.bits = *format == PixelFormat::grey16 ? 16 : 8;
  return layout;
}

void checkFrame(std::span<const unsigned char> frame, const PageLayout& layout,
                const CameraInfo& camera, const std::string& file) {
  if (frame.size() < layout.bytes())
    throw hostError("frameFormatE",
                    file + ": camera \"" + camera.name + "\" describes " +
                        std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                        " pixels (" + std::to_string(layout.bytes()) +
                        " bytes), more than the frame's " + std::to_string(frame.size()) +
                        " bytes",
                    __FILE__, __LINE__);
}

[[noreturn]] void refuseEncoding(const TiffOutput& output, const std::string& what) {
  throw hostError("frameFormatE",
                  what + ": " + (output.failure[0] ? output.failure : "cannot write the pages"),
                  __FILE__, __LINE__);
}

// One page as a one-page TIFF file's bytes, written by libtiff in memory;
// refused naming `file`.
std::vector<unsigned char> onePageTiff(const PageLayout& layout, const unsigned char* samples,
                                       const std::string& description,
                                       TiffCompression compression, const std::string& file) {
  std::vector<unsigned char> bytes;
  bytes.reserve(static_cast<size_t>(layout.bytes()) + 4096);
  TiffOutput output;
  output.bytes = &bytes;
  TIFF* tiff = openTiff(output, needsBigTiff(layout, compression, 1));
  if (tiff == nullptr) refuseEncoding(output, file);
  const bool written = writePage(tiff, layout, samples, description, compression, 0, 0);
  TIFFClose(tiff);
  if (!written || output.failure[0] != '\0') refuseEncoding(output, file);
  return bytes;
}

// The samples of `image` as they lie in a page.
void pageBytes(const FrameImage& image, std::vector<unsigned char>& bytes) {
  if (image.bits == 8) {
    bytes.resize(image.samples.size());
    for (size_t i = 0; i < image.samples.size(); ++i)
      bytes[i] = static_cast<unsigned char>(image.samples[i]);
  } else {
    bytes.resize(image.samples.size() * 2);
    std::memcpy(bytes.data(), image.samples.data(), bytes.size());
  }
}

// Reading and patching the file's own structure in place, in the machine's
// byte order as libtiff wrote it.
template <typename T>
bool readAt(int fd, std::uint64_t at, T& value) {
  return ::pread(fd, &value, sizeof value, static_cast<off_t>(at)) ==
         static_cast<ssize_t>(sizeof value);
}
template <typename T>
bool writeAt(int fd, std::uint64_t at, const T& value) {
  return ::pwrite(fd, &value, sizeof value, static_cast<off_t>(at)) ==
         static_cast<ssize_t>(sizeof value);
}
}  // namespace

std::optional<TiffCompression> tiffCompressionNamed(const std::string& name) {
  for (TiffCompression c : {TiffCompression::none, TiffCompression::deflate, TiffCompression::lzw,
                            TiffCompression::zstd})
    if (name == tiffCompressionName(c)) return c;
  return std::nullopt;
}

std::string tiffCompressionName(TiffCompression compression) {
  switch (compression) {
    case TiffCompression::deflate: return "deflate";
    case TiffCompression::lzw: return "lzw";
    case TiffCompression::zstd: return "zstd";
    case TiffCompression::none: break;
  }
  return "none";
}

bool tiffCompressionAvailable(TiffCompression compression) {
  return TIFFIsCODECConfigured(codecOf(compression)) == 1;
}

std::vector<unsigned char> encodeTiff(std::span<const FrameImage> pages,
                                      std::span<const std::string> descriptions) {
  if (pages.empty()) throw hostError("frameFormatE", "TIFF: no page to write", __FILE__, __LINE__);
  if (!descriptions.empty() && descriptions.size() != pages.size())
    throw hostError("frameFormatE",
                    "TIFF: " + std::to_string(descriptions.size()) + " descriptions for " +
                        std::to_string(pages.size()) + " pages",
                    __FILE__, __LINE__);
  for (size_t index = 0; index < pages.size(); ++index)
    checkPage(pages[index], index, pages.front());
  const FrameImage& first = pages.front();
  PageLayout layout;
  layout.width = static_cast<std::uint32_t>(first.width);
  layout.height = static_cast<std::uint32_t>(first.height);
  layout.channels = first.channels;
  layout.bits = first.bits;
  const long count = static_cast<long>(pages.size());

  const bool big = needsBigTiff(layout, TiffCompression::none, count);
  auto own = [&](long index) -> std::string {
    return descriptions.empty() ? std::string() : descriptions[static_cast<size_t>(index)];
  };
  // In ImageJ's layout, as a stack is written.
  const std::string firstText = firstDescription(count, own(0));
  const std::uint64_t dataStart =
      headerBytes(big) + directoryBytes(big, layout, firstText, count);
  const std::uint64_t dataEnd = dataStart + layout.bytes() * static_cast<std::uint64_t>(count);
  std::uint64_t at = evenUp(dataEnd);
  std::vector<unsigned char> bytes = tiffHeader(big);
  bytes.reserve(static_cast<size_t>(dataEnd) + 4096);
  appendDirectory(bytes, headerBytes(big), big, layout, firstText, dataStart, 0, count,
                  count > 1 ? at : 0);
  std::vector<unsigned char> samples;
  for (const FrameImage& page : pages) {
    pageBytes(page, samples);
    bytes.insert(bytes.end(), samples.begin(), samples.end());
  }
  bytes.resize(static_cast<size_t>(at), 0);
  for (long index = 1; index < count; ++index) {
    const std::string text = own(index);
    const std::uint64_t next =
        index + 1 < count ? at + directoryBytes(big, layout, text, count) : 0;
    at = appendDirectory(bytes, at, big, layout, text,
                         dataStart + layout.bytes() * static_cast<std::uint64_t>(index), index,
                         count, next)
             .end;
  }
  return bytes;
}

void writeTiff(const std::string& file, std::span<const FrameImage> pages,
               std::span<const std::string> descriptions) {
  const std::vector<unsigned char> bytes = encodeTiff(pages, descriptions);
  detail::translated([&] { writeWholeFile(file, bytes.data(), bytes.size()); });
}

namespace detail {
void reserveStackDirectories(bool reserve) noexcept { reservingDirectories = reserve; }

// One frame as a one-page TIFF file's bytes (writeFrameFile's .tif).
std::vector<unsigned char> encodeTiffFrame(const CameraInfo& camera,
                                           std::span<const unsigned char> frame,
                                           const std::string& file,
                                           const FrameFileOptions& options) {
  const PageLayout layout = cameraLayout(camera, file);
  checkFrame(frame, layout, camera, file);
  checkCompression(options.tiffCompression, file);
  return onePageTiff(layout, frame.data(), options.description, options.tiffCompression, file);
}
}  // namespace detail

struct TiffStack::State {
  std::string file;
  CameraInfo camera;
  TiffStackOptions options;
  PageLayout layout;
  bool big = false;
  std::unique_ptr<TemporaryOutput> temporary;
  TiffOutput output;
  TIFF* tiff = nullptr;
  long pages = 0;
  // The file as it stands after the last whole page, and that page's
  // directory: where a failed page is cut off and the chain of pages ended.
  std::uint64_t wholeEnd = 0;
  std::uint64_t lastDirectory = 0;
  bool failed = false;
  bool finished = false;

  // An uncompressed stack is written in ImageJ's layout, without libtiff:
  // page 0's directory, the pages' samples back to back from dataStart, and
  // at finish() the other pages' directories behind them. Until then their
  // descriptions are kept here, and the space their directories will take
  // is reserved on the disk beyond the samples' end, so that finish() cannot
  // run out of it.
  bool direct = false;
  std::uint64_t dataStart = 0;
  std::uint64_t dataEnd = 0;   // behind the whole pages' samples
  std::uint64_t trailing = 0;  // what the directories of pages 1.. take
  PlacedDirectory first;
  std::string descriptions;  // of pages 1.., back to back
  std::vector<size_t> descriptionEnds;
  bool reserving = reservingDirectories;
  bool limitChecked = reservingDirectories;
  std::uint64_t finishedSize = 0;

  ~State() {
    // Nothing the close would write is kept: the temporary file goes.
    if (tiff != nullptr) {
      output.writeError = output.writeError != 0 ? output.writeError : ECANCELED;
      TIFFClose(tiff);
    }
  }

  void checkAdding() const {
    if (finished)
      throw hostError("frameFormatE", file + ": the stack is finished already", __FILE__,
                      __LINE__);
    if (failed)
      throw hostError("writeFileE", file + ": an earlier page could not be written", __FILE__,
                      __LINE__);
  }

  // A classic file refuses the page that would take it past 4 GiB.
  void checkClassic(std::uint64_t pageBytes) const { checkClassicEnd(output.size + pageBytes); }
  void checkClassicEnd(std::uint64_t end) const {
    if (!big && end > (std::uint64_t{1} << 32))
      throw hostError("writeFileE",
                      file + ": page " + std::to_string(pages) +
                          " would take the stack past classic TIFF's 4 GiB (it was begun for " +
                          std::to_string(options.expectedPages) +
                          " pages; a stack of an unknown count is BigTIFF)",
                      __FILE__, __LINE__);
  }

  // After a page is written (or not): counts it, or keeps what was whole.
  void wrote(bool written) {
    if (!written || output.writeError != 0) {
      failed = true;
      if (output.writeError == 0) output.writeError = EIO;
      if (output.failure[0] != '\0' && output.writeError == EIO)
        throw hostError("writeFileE", file + ": " + output.failure, __FILE__, __LINE__);
      refuseWrite(output.writeError, __LINE__);
    }
    // The directory just written is the one the last link leads to.
    lastDirectory = readLink(linkField(lastDirectory));
    ++pages;
    wholeEnd = output.size;
  }

  // Behind the samples of the first `count` pages.
  std::uint64_t samplesEnd(long count) const {
    return dataStart + layout.bytes() * static_cast<std::uint64_t>(count);
  }
  // The size of the file finished with its first `count` pages.
  std::uint64_t directSize(long count) const {
    return count > 1 ? evenUp(samplesEnd(count)) + trailing : samplesEnd(count);
  }
  std::string_view descriptionOf(long index) const {
    const size_t from = index == 1 ? 0 : descriptionEnds[static_cast<size_t>(index - 2)];
    return std::string_view(descriptions)
        .substr(from, descriptionEnds[static_cast<size_t>(index - 1)] - from);
  }

  // Writes one page: its samples in `parts`, one after another. The page
  // counts only once its samples are written and its directory's space is
  // reserved; one that fails does not, and finish() keeps those before it.
  void addDirect(std::span<const std::span<const unsigned char>> parts,
                 std::string_view description) {
    const std::uint64_t pageBytes = layout.bytes();
    std::string text;
    std::vector<unsigned char> head;
    std::uint64_t at = dataEnd, need = 0, block = 0;
    if (pages == 0) {
      text = firstDescription(0, std::string(description));
      at = headerBytes(big) + directoryBytes(big, layout, text, 0);
      need = at + pageBytes;
    } else {
      block = directoryBytes(big, layout, description, 0);
      need = evenUp(dataEnd + pageBytes) + trailing + block;
    }
    checkClassicEnd(need);
    // fallocate()'s reserve is not held to the file-size limit: checked here,
    // the page that does not fit with its directory fails as a write would.
    rlimit limit{};
    if (limitChecked && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY &&
        need > limit.rlim_cur) {
      failed = true;
      refuseWrite(EFBIG, __LINE__);
    }
    if (pages == 0) {
      first = appendDirectory(head, headerBytes(big), big, layout, text, at, 0, 0, 0);
      dataStart = at;
      if (const int error = writeBytes(head.data(), head.size(), headerBytes(big))) {
        failed = true;
        refuseWrite(error, __LINE__);
      }
    }
    std::uint64_t to = at;
    for (std::span<const unsigned char> part : parts) {
      if (const int error = writeBytes(part.data(), part.size(), to)) {
        failed = true;
        refuseWrite(error, __LINE__);
      }
      to += part.size();
    }
    if (pages > 0 && reserving) {
      const std::uint64_t from = at + pageBytes;
      const int error = ::fallocate(output.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                                    static_cast<off_t>(need - from)) == 0
                            ? 0
                            : errno;
      // A file system that cannot reserve (EOPNOTSUPP): finish() drops
      // trailing pages until their directories fit, should the disk fill.
      if (error == EOPNOTSUPP || error == ENOSYS) {
        reserving = false;
      } else if (error != 0) {
        failed = true;
        refuseWrite(error, __LINE__);
      }
    }
    if (pages > 0) {
      descriptions.append(description);
      descriptionEnds.push_back(descriptions.size());
      trailing += block;
    }
    ++pages;
    dataEnd = at + pageBytes;
  }

  // 0, or the system's reason.
  int writeBytes(const void* data, size_t size, std::uint64_t at) {
    const auto* from = static_cast<const unsigned char*>(data);
    for (size_t done = 0; done < size;) {
      const ssize_t written =
          ::pwrite(output.fd, from + done, size - done, static_cast<off_t>(at + done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return written < 0 ? errno : ENOSPC;
      done += static_cast<size_t>(written);
    }
    return 0;
  }

  // The directories of pages 1 … count - 1 behind the samples of the first
  // `count`: 0, or the system's reason.
  int writeDirectories(long count) {
    const std::uint64_t start = evenUp(samplesEnd(count));
    std::uint64_t at = start, written = start;
    std::vector<unsigned char> buffer;
    const char padding = 0;
    if (count > 1 && start != samplesEnd(count))
      if (const int error = writeBytes(&padding, 1, start - 1)) return error;
    for (long index = 1; index < count; ++index) {
      const std::string_view text = descriptionOf(index);
      const std::uint64_t next =
          index + 1 < count ? at + directoryBytes(big, layout, text, 0) : 0;
      at = appendDirectory(buffer, at, big, layout, text, samplesEnd(index), 0, 0, next).end;
      if (buffer.size() >= (1u << 20) || index + 1 == count) {
        if (const int error = writeBytes(buffer.data(), buffer.size(), written)) return error;
        written = at;
        buffer.clear();
      }
    }
    return 0;
  }

  // The pages whole, as many as their directories leave room for, linked
  // from page 0's directory and counted in its description.
  void finishDirect() {
    const int fd = output.fd;
    long count = pages;
    for (;;) {
      const int error = writeDirectories(count);
      if (error == 0) break;
      if ((error != ENOSPC && error != EFBIG && error != EDQUOT) || count == 1)
        refuseWrite(error, __LINE__);
      // Dropping the last page frees its samples for the directories.
      --count;
      trailing -= directoryBytes(big, layout, descriptionOf(count), 0);
      descriptionEnds.resize(static_cast<size_t>(count - 1));
    }
    pages = count;
    finishedSize = directSize(count);
    errno = 0;
    auto fail = [&](long line) { refuseWrite(errno != 0 ? errno : EIO, line); };
    if (::ftruncate(fd, static_cast<off_t>(finishedSize)) != 0) fail(__LINE__);
    const std::uint64_t next = count > 1 ? evenUp(samplesEnd(count)) : 0;
    const bool linked = big ? writeAt(fd, first.nextField, next)
                            : writeAt(fd, first.nextField, static_cast<std::uint32_t>(next));
    if (!linked) fail(__LINE__);
    const std::string header = imagejHeader(count);
    if (const int error = writeBytes(header.data(), header.size(), first.description))
      refuseWrite(error, __LINE__);
  }

  [[noreturn]] void refuseWrite(int error, long line) {
    throw hostError("writeFileE", file + ": " + std::strerror(error), __FILE__, line);
  }

  // The offset of the directory that follows the one at `directory`'s link
  // field (0: the file's header), and where that field is.
  std::uint64_t linkField(std::uint64_t directory) {
    if (directory == 0) return big ? 8 : 4;
    if (big) {
      std::uint64_t entries = 0;
      if (!readAt(output.fd, directory, entries)) return 0;
      return directory + 8 + entries * 20;
    }
    std::uint16_t entries = 0;
    if (!readAt(output.fd, directory, entries)) return 0;
    return directory + 2 + std::uint64_t{entries} * 12;
  }
  std::uint64_t readLink(std::uint64_t field) {
    if (big) {
      std::uint64_t next = 0;
      return readAt(output.fd, field, next) ? next : 0;
    }
    std::uint32_t next = 0;
    return readAt(output.fd, field, next) ? next : 0;
  }
};

TiffStack::TiffStack(const std::string& file, const CameraInfo& camera,
                     const TiffStackOptions& options)
    : state(std::make_unique<State>()) {
  State& s = *state;
  s.file = file;
  s.camera = camera;
  s.options = options;
  s.layout = cameraLayout(camera, file);
  checkCompression(options.compression, file);
  s.big = needsBigTiff(s.layout, options.compression, options.expectedPages);
  ignoreFileSizeSignal();
  detail::translated([&] { s.temporary = std::make_unique<TemporaryOutput>(file); });
  s.output.fd = s.temporary->fd();
  if (options.compression == TiffCompression::none) {
    s.direct = true;
    const std::vector<unsigned char> header = tiffHeader(s.big);
    if (const int error = s.writeBytes(header.data(), header.size(), 0))
      s.refuseWrite(error, __LINE__);
    s.dataEnd = header.size();
    return;
  }
  s.tiff = openTiff(s.output, s.big);
  if (s.tiff == nullptr) {
    if (s.output.writeError != 0) s.refuseWrite(s.output.writeError, __LINE__);
    refuseEncoding(s.output, file);
  }
  s.wholeEnd = s.output.size;
}

TiffStack::~TiffStack() = default;

void TiffStack::add(std::span<const unsigned char> frame, const std::string& description) {
  State& s = *state;
  s.checkAdding();
  checkFrame(frame, s.layout, s.camera, s.file);
  if (s.direct) {
    const std::span<const unsigned char> parts[] = {frame.first(s.layout.bytes())};
    s.addDirect(parts, description);
    return;
  }
  const std::string text = s.pages == 0 ? firstDescription(0, description) : description;
  s.checkClassic(pageBound(s.layout, s.options.compression) + text.size());
  s.wrote(writePage(s.tiff, s.layout, frame.data(), text, s.options.compression, s.pages, 0));
}

TiffStack::Page TiffStack::encode(std::span<const unsigned char> frame,
                                  std::string description) const {
  const State& s = *state;
  checkFrame(frame, s.layout, s.camera, s.file);
  Page page;
  page.description = std::move(description);
  const size_t rowBytes = s.layout.rowBytes();
  const std::uint32_t stripRows = rowsPerStrip(s.layout, s.options.compression);
  if (s.options.compression == TiffCompression::none) {
    for (std::uint32_t row = 0; row < s.layout.height; row += stripRows) {
      const unsigned char* from = frame.data() + size_t{row} * rowBytes;
      page.strips.emplace_back(from, from + size_t{std::min(stripRows, s.layout.height - row)} *
                                               rowBytes);
    }
    return page;
  }
  // libtiff's codecs, on a page of its own in memory; its strips read back
  // as they lie in that file.
  std::vector<unsigned char> bytes =
      onePageTiff(s.layout, frame.data(), {}, s.options.compression, s.file);
  TiffOutput output;
  output.bytes = &bytes;
  output.size = bytes.size();
  TIFF* tiff = openTiff(output, "rm");
  if (tiff == nullptr) refuseEncoding(output, s.file);
  const tstrip_t strips = TIFFNumberOfStrips(tiff);
  for (tstrip_t strip = 0; strip < strips; ++strip) {
    const std::uint64_t size = TIFFGetStrileByteCount(tiff, strip);
    std::vector<unsigned char>& to = page.strips.emplace_back(static_cast<size_t>(size));
    if (TIFFReadRawStrip(tiff, strip, to.data(), static_cast<tmsize_t>(size)) !=
        static_cast<tmsize_t>(size)) {
      TIFFClose(tiff);
      refuseEncoding(output, s.file);
    }
  }
  TIFFClose(tiff);
  return page;
}

void TiffStack::add(Page page) {
  State& s = *state;
  std::uint64_t size = 0;
  for (const std::vector<unsigned char>& strip : page.strips) size += strip.size();
  s.checkAdding();
  if (s.direct) {
    std::vector<std::span<const unsigned char>> parts(page.strips.begin(), page.strips.end());
    s.addDirect(parts, page.description);
    return;
  }
  const std::string text =
      s.pages == 0 ? firstDescription(0, page.description) : std::move(page.description);
  s.checkClassic(size + text.size() + 4096);
  s.wrote(writeEncodedPage(s.tiff, s.layout, page.strips, text, s.options.compression, s.pages));
}

void TiffStack::finish() {
  State& s = *state;
  if (s.finished)
    throw hostError("frameFormatE", s.file + ": the stack is finished already", __FILE__,
                    __LINE__);
  if (s.pages == 0)
    throw hostError("frameFormatE", s.file + ": no page to write", __FILE__, __LINE__);
  s.finished = true;
  if (s.direct) {
    s.finishDirect();
    detail::translated([&] { s.temporary->commit(); });
    return;
  }
  // What libtiff holds back of a page that failed is dropped, not written.
  if (s.failed) s.output.writeError = s.output.writeError != 0 ? s.output.writeError : EIO;
  TIFFClose(s.tiff);
  s.tiff = nullptr;
  if (!s.failed && s.output.writeError != 0) s.refuseWrite(s.output.writeError, __LINE__);
  const int fd = s.output.fd;
  auto fail = [&](long line) { s.refuseWrite(errno != 0 ? errno : EIO, line); };
  errno = 0;
  if (s.failed) {
    // The pages whole before the failure, the last of them ending the chain.
    errno = 0;
    if (::ftruncate(fd, static_cast<off_t>(s.wholeEnd)) != 0) fail(__LINE__);
    const std::uint64_t field = s.linkField(s.lastDirectory);
    if (field == 0) fail(__LINE__);
    const bool ended = s.big ? writeAt(fd, field, std::uint64_t{0})
                             : writeAt(fd, field, std::uint32_t{0});
    if (!ended) fail(__LINE__);
  }
  // The page count in page 0's description, in place.
  const std::uint64_t first = s.readLink(s.linkField(0));
  std::uint64_t entries = 0;
  if (s.big) {
    if (!readAt(fd, first, entries)) fail(__LINE__);
  } else {
    std::uint16_t count = 0;
    if (!readAt(fd, first, count)) fail(__LINE__);
    entries = count;
  }
  const std::uint64_t entrySize = s.big ? 20 : 12;
  const std::uint64_t start = first + (s.big ? 8 : 2);
  bool patched = false;
  for (std::uint64_t k = 0; k < entries && !patched; ++k) {
    const std::uint64_t entry = start + k * entrySize;
    std::uint16_t tag = 0;
    if (!readAt(fd, entry, tag)) fail(__LINE__);
    if (tag != TIFFTAG_IMAGEDESCRIPTION) continue;
    std::uint64_t length = 0, at = 0;
    if (s.big) {
      if (!readAt(fd, entry + 4, length) || !readAt(fd, entry + 12, at)) fail(__LINE__);
    } else {
      std::uint32_t length32 = 0, at32 = 0;
      if (!readAt(fd, entry + 4, length32) || !readAt(fd, entry + 8, at32)) fail(__LINE__);
      length = length32;
      at = at32;
    }
    const std::string header = imagejHeader(s.pages);
    if (length < header.size()) break;
    errno = 0;
    if (::pwrite(fd, header.data(), header.size(), static_cast<off_t>(at)) !=
        static_cast<ssize_t>(header.size()))
      fail(__LINE__);
    patched = true;
  }
  if (!patched)
    throw hostError("writeFileE", s.file + ": the first page's description is not where it was",
                    __FILE__, __LINE__);
  detail::translated([&] { s.temporary->commit(); });
}

long TiffStack::pages() const { return state->pages; }
std::uint64_t TiffStack::bytesWritten() const {
  const State& s = *state;
  if (s.direct) {
    if (s.finished) return s.finishedSize;
    return s.pages == 0 ? s.dataEnd : s.directSize(s.pages);
  }
  return s.failed ? s.wholeEnd : s.output.size;
}
bool TiffStack::big() const { return state->big; }
}  // namespace veltrane
