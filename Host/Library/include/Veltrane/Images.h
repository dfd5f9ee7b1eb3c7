// Pictures of frames: the files of `veltrane snap` and `grab`, PNG in memory
// for the live view, and the contact sheet of a grab.
//
//   veltrane::writeFrameFile("out/grey.png", cam.info(), frame);   // by the extension
//   veltrane::FrameImage image = veltrane::frameImage(cam.info(), frame, "view");
//   std::vector<unsigned char> png = veltrane::encodePng(image);
//   std::vector<unsigned char> fast = veltrane::encodeFramePng(cam.info(), frame, "f.png");
//   veltrane::writeTiff("out/burst.tif", images);   // one page a frame
//
// Refusals are veltrane::Error: "frameFormatE" for a frame that cannot be
// written that way, "writeFileE" naming the file and the system's reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Veltrane/Host.h"

namespace veltrane {

// A frame as the image writers see it: rows of pixels of one channel (grey)
// or three (red, green, blue), 8 or 16 bits a sample, each a plain number.
struct FrameImage {
  // In pixels; samples holds width x height x channels values.
  long width = 0;
  long height = 0;
  int channels = 1;  // 1 (grey) or 3 (red, green, blue)
  int bits = 8;      // 8 or 16: the writers' sample depth
  std::vector<std::uint16_t> samples;  // row by row, channels interleaved

  // The brightest sample of `bits`: what white is in the file written.
  std::uint16_t maxValue() const { return bits == 8 ? 255 : 65535; }
};

// Reads `frame` by the camera's layout: 8-bit grey bytes, 16-bit grey samples
// in the machine's byte order (as the driver copies them), or packed colour
// with channel 0 as red. Refuses other layouts and a frame smaller than the
// picture with "frameFormatE" naming `file` and the camera.
FrameImage frameImage(const CameraInfo& camera, std::span<const unsigned char> frame,
                      const std::string& file);

// The frame files writeFrameFile() writes, by extension.
enum class FrameFileKind { raw, pgm, ppm, png };

// By the extension, in either case; none for any other name.
std::optional<FrameFileKind> frameFileKind(const std::string& file);

// The compression level of a frame's PNG unless one is chosen: 0 (stored),
// 1 … 9 (more time for smaller files), libdeflate's levels on zlib's scale.
// Each level filters its rows as serves it best: 0 not at all (stored), 1 by
// the row above (up), 2 and 3 with Paeth's predictor, 4 … 9 adaptively (each
// row the one of none, sub, up and Paeth whose bytes sum smallest as signed
// numbers).
// Measured on the sample's 1920 x 1080 pictures, level 2 writes a frame in
// about a quarter of the time libpng takes at zlib's default level 6 with its
// adaptive filters, for a file at most a third larger (bench/Png).
inline constexpr int defaultPngLevel = 2;
// What encodePng() and writePng() use unless told: zlib's default.
inline constexpr int picturePngLevel = 6;

// The frame as a PNG file's bytes, read straight from the camera's layout as
// frameImage() reads it (8- or 16-bit grey, 8-bit RGB) and compressed at
// `level` (see defaultPngLevel). Refuses what frameImage() refuses, and a
// level outside 0 … 9, with "frameFormatE" naming `file`. Safe to call on
// any number of threads at once.
std::vector<unsigned char> encodeFramePng(const CameraInfo& camera,
                                          std::span<const unsigned char> frame,
                                          const std::string& file, int level = defaultPngLevel);

// How writeFrameFile() writes what it writes beyond the kind of file.
struct FrameFileOptions {
  int pngLevel = defaultPngLevel;  // 0 … 9; others are refused ("frameFormatE")
};

// .raw: the frame buffer's bytes exactly; .pgm/.ppm: binary PNM (16-bit most
// significant byte first); .png: 8- or 16-bit grey or 8-bit RGB.
void writeFrameFile(const std::string& file, const CameraInfo& camera,
                    std::span<const unsigned char> frame, const FrameFileOptions& options = {});

// Removes the temporary file of every output file being written now (each
// is written beside its path and renamed into place when complete). Safe in
// a signal handler, for one that ends the process: afterwards those writes
// fail.
void removeFilesInProgress() noexcept;

// The image as a PNG file's bytes, or written to `file` as PNG or binary
// PNM; a write that fails raises an Error naming the file.
std::vector<unsigned char> encodePng(const FrameImage& image, int level = picturePngLevel);
void writePng(const std::string& file, const FrameImage& image, int level = picturePngLevel);
void writePnm(const std::string& file, const FrameImage& image);

// The image's PNG as encodeFramePng() writes a frame of the same layout and
// samples (what `veltrane snap` writes for such a frame), or written to
// `file`. Refuses what encodePng() refuses.
std::vector<unsigned char> encodeFramePng(const FrameImage& image, int level = defaultPngLevel);
void writeFramePng(const std::string& file, const FrameImage& image, int level = defaultPngLevel);

// A multi-page TIFF, one page a frame in order, every sample at full depth:
// 8- or 16-bit grey (MinIsBlack) or 8- or 16-bit RGB, uncompressed, 16-bit
// samples in the machine's byte order (the file says which). Every page has
// the first one's size and layout; an empty list, another depth or channel
// count, a size beyond 65535 pixels or samples that do not fill the picture
// are refused with "frameFormatE" naming the page. Recordings beyond 2 GiB
// are written as BigTIFF.
std::vector<unsigned char> encodeTiff(std::span<const FrameImage> pages);
void writeTiff(const std::string& file, std::span<const FrameImage> pages);

// Every frame of a sequence tiled in order, left to right and top to bottom,
// about as many columns as rows, with a thin dark gap between tiles.
class ContactSheet {
public:
  // A sheet for `frames` frames, written to `file` by its caller; `file`
  // only names it in errors.
  ContactSheet(const std::string& file, long frames);
  // The same, refused at once (before any frame is made) when a sheet of
  // `frames` pictures of `camera` would outgrow what the writers handle:
  // "frameFormatE" naming the file and the sizes.
  ContactSheet(const std::string& file, long frames, const CameraInfo& camera);

  // Copies `frame` into tile `index`. Every frame has the size and layout of
  // the first. A sheet that would outgrow what the writers handle is refused
  // with "frameFormatE" naming the file.
  void place(long index, const FrameImage& frame);
  const FrameImage& image() const { return sheet; }
  // The sheet of tiles 0 … placed − 1 alone, laid out for that many frames:
  // the sheet of a grab that ended early.
  FrameImage imageOf(long placed) const;

  // Pixels between tiles.
  static constexpr long gap = 4;

private:
  std::string file;
  long frames;
  long columns;
  long tileWidth = 0;
  long tileHeight = 0;
  FrameImage sheet;
};

}  // namespace veltrane
