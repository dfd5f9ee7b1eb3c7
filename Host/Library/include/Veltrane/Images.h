// Pictures of frames: the files of `veltrane snap` and `grab`, PNG in memory
// for the live view, and the contact sheet of a grab.
//
//   veltrane::writeFrameFile("out/grey.png", cam.info(), frame);   // by the extension
//   veltrane::FrameImage image = veltrane::frameImage(cam.info(), frame, "view");
//   std::vector<unsigned char> png = veltrane::encodePng(image);
//   std::vector<unsigned char> fast = veltrane::encodeFramePng(cam.info(), frame, "f.png");
//   veltrane::writeTiff("out/burst.tif", images);   // one page a frame
//   veltrane::TiffStack stack("out/stack.tif", cam.info());   // page by page
//
// Refusals are veltrane::Error: "frameFormatE" for a frame that cannot be
// written that way, "writeFileE" naming the file and the system's reason.
#pragma once

#include <cstdint>
#include <memory>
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

// The frame files writeFrameFile() writes, by extension (.tif and .tiff: tiff).
enum class FrameFileKind { raw, pgm, ppm, png, tiff };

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

// How TIFF pages are compressed. Deflate, LZW and Zstandard take the
// horizontal predictor (each sample as the difference from its left
// neighbour), which is what makes camera pictures shrink.
enum class TiffCompression { none, deflate, lzw, zstd };

// "none", "deflate", "lzw" or "zstd"; none for another name. A compression
// this build's libtiff lacks is named here but refused when used
// ("frameFormatE" naming it and the ones there are).
std::optional<TiffCompression> tiffCompressionNamed(const std::string& name);
// The name tiffCompressionNamed() takes.
std::string tiffCompressionName(TiffCompression compression);
// Whether this build's libtiff writes it.
bool tiffCompressionAvailable(TiffCompression compression);

// How writeFrameFile() writes what it writes beyond the kind of file.
struct FrameFileOptions {
  int pngLevel = defaultPngLevel;  // 0 … 9; others are refused ("frameFormatE")
  TiffCompression tiffCompression = TiffCompression::none;  // TIFF: how the page is compressed
  // TIFF: the page's ImageDescription (a frame's metadata as JSON, one line).
  std::string description;
};

// .raw: the frame buffer's bytes exactly; .pgm/.ppm: binary PNM (16-bit most
// significant byte first); .png: 8- or 16-bit grey or 8-bit RGB; .tif/.tiff:
// one page as TiffStack writes it, without ImageJ's header.
void writeFrameFile(const std::string& file, const CameraInfo& camera,
                    std::span<const unsigned char> frame, const FrameFileOptions& options = {});

// Removes the temporary file of every output file being written now (each
// is written beside its path and renamed into place when complete). Safe in
// a signal handler, for one that ends the process: afterwards those writes
// fail, and so does every output file begun later (its file removed by its
// writer), so that one an encoder makes while the process ends is not left.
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
// are refused with "frameFormatE" naming the page. `descriptions` is empty or
// one a page: each page's ImageDescription, after ImageJ's header on the
// first page as TiffStack writes it, and laid out as an uncompressed stack.
// Classic TIFF unless the pages pass what its 32-bit offsets reach, then
// BigTIFF.
std::vector<unsigned char> encodeTiff(std::span<const FrameImage> pages,
                                      std::span<const std::string> descriptions = {});
void writeTiff(const std::string& file, std::span<const FrameImage> pages,
               std::span<const std::string> descriptions = {});

// How a TiffStack is written.
struct TiffStackOptions {
  TiffCompression compression = TiffCompression::none;  // of every page
  // The pages the stack is expected to hold; 0: not known. Decides between
  // classic TIFF and BigTIFF (see TiffStack).
  long expectedPages = 0;
};

// Every frame of a recording in one multi-page TIFF, written page by page as
// it comes to a temporary file beside `file` (its pictures never held in
// memory) and renamed into place by finish(). Pages are the camera's frames at full depth
// (8- or 16-bit grey, 8-bit RGB) with each page's ImageDescription the
// description given; the first page's description starts with ImageJ's
// header (`ImageJ=`, `images=N`, `frames=N` for the pages finished), so that
// ImageJ and Fiji open the file as a stack of N, and ends with its own
// description as its last line: every page's last line is its own.
//
// An uncompressed stack is laid out as ImageJ and tifffile write one: page
// 0's directory, then every page's samples back to back (a frame is one
// write), then the other pages' directories, which finish() writes. The
// space they take is reserved on the disk as the pages are added, so that a
// page whose samples or directory do not fit (a full disk, the file-size
// limit) fails in add() and finish() still writes every page before it. On
// a file system that cannot reserve it, a disk that fills at finish() costs
// the last pages instead: finish() keeps those whose directories fit, and
// pages() says how many. Compressed stacks put each directory behind its
// page's samples.
//
// Classic TIFF when expectedPages pages (with their directories and a
// margin) stay below 4 GiB; BigTIFF when they may pass it or the count is
// not known. Adding more pages than expected to a classic file is refused
// once the next would pass the limit ("writeFileE").
//
// One thread at a time. A forced end (removeFilesInProgress()) removes the
// temporary file.
//
//   veltrane::TiffStack stack("out/stack.tif", cam.info(), {.expectedPages = 100});
//   stack.add(frame, veltrane::jsonLine(veltrane::frameMetadata(info, cam.info())));
//   stack.finish();
class TiffStack {
public:
  // Refused with "frameFormatE" for a camera layout TIFF pages do not hold or
  // a compression this libtiff lacks, "writeFileE" for a file it cannot make.
  TiffStack(const std::string& file, const CameraInfo& camera,
            const TiffStackOptions& options = {});
  // Not finished: the temporary file is removed and `file` left as it was.
  ~TiffStack();
  TiffStack(const TiffStack&) = delete;
  TiffStack& operator=(const TiffStack&) = delete;

  // One page: the frame as the camera lays it out (at least its picture's
  // bytes, "frameFormatE" otherwise). A write that fails (a full disk, a
  // file-size limit) raises "writeFileE" naming the file and the system's
  // reason; the pages before it stay, and finish() still writes them. So that
  // a file-size limit is such a failure, making a stack ignores SIGXFSZ
  // unless the process handles it.
  void add(std::span<const unsigned char> frame, const std::string& description);
  // A page encoded ahead of its turn: its strips compressed (or copied) as
  // this stack writes them, for add(Page) to write as they are. encode() may
  // run on any number of threads at once, beside add() and each other: it
  // reads only what the stack was made with. Refuses a frame as add() does.
  // Pages are added in the order they are to have, whenever they were
  // encoded.
  class Page {
  public:
    Page() = default;

  private:
    friend class TiffStack;
    std::string description;
    std::vector<std::vector<unsigned char>> strips;
  };
  // `frame` as the page it makes, encoded now, on the calling thread.
  Page encode(std::span<const unsigned char> frame, std::string description) const;
  // The page encoded ahead as the next; written, refused and failing as
  // add() above.
  void add(Page page);

  // The pages added whole, with ImageJ's header for their count, renamed into
  // place. A stack of no page is refused ("frameFormatE"). Once only.
  void finish();

  // The pages added whole so far; after finish(), those the file holds.
  long pages() const;
  // Of the file with the pages so far, directories included: its size once
  // finished.
  std::uint64_t bytesWritten() const;
  // Whether the file is BigTIFF.
  bool big() const;

  struct State;

private:
  std::unique_ptr<State> state;
};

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
