#include "PngEncoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Veltrane/Host.h"

namespace veltrane::detail {
namespace {

using Byte = unsigned char;

// The filters over one row of `size` bytes, `Bpp` bytes a pixel: `row` the
// row itself, `prior` the one above it (zeros above the first). Written
// without branches between bytes so that the compiler vectorises them.
template <int Bpp>
void subRow(const Byte* __restrict row, Byte* __restrict out, size_t size) {
  for (size_t i = 0; i < Bpp; ++i) out[i] = row[i];
  for (size_t i = Bpp; i < size; ++i) out[i] = static_cast<Byte>(row[i] - row[i - Bpp]);
}

inline void upRow(const Byte* __restrict row, const Byte* __restrict prior, Byte* __restrict out,
                  size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<Byte>(row[i] - prior[i]);
}

template <int Bpp>
void paethRow(const Byte* __restrict row, const Byte* __restrict prior, Byte* __restrict out,
              size_t size) {
  // Left of the first pixel both a and c are 0: the predictor is b.
  for (size_t i = 0; i < Bpp; ++i) out[i] = static_cast<Byte>(row[i] - prior[i]);
  // The choice made with masks rather than branches: on 16-bit lanes the
  // compiler vectorises it, where branches cost a misprediction a byte on
  // noisy pictures.
  for (size_t i = Bpp; i < size; ++i) {
    const std::int16_t a = row[i - Bpp], b = prior[i], c = prior[i - Bpp];
    const std::int16_t toA = static_cast<std::int16_t>(b - c);  // p - a, p = a + b - c
    const std::int16_t toB = static_cast<std::int16_t>(a - c);  // p - b
    const std::int16_t toC = static_cast<std::int16_t>(toA + toB);
    const std::int16_t pa = std::max<std::int16_t>(toA, static_cast<std::int16_t>(-toA));
    const std::int16_t pb = std::max<std::int16_t>(toB, static_cast<std::int16_t>(-toB));
    const std::int16_t pc = std::max<std::int16_t>(toC, static_cast<std::int16_t>(-toC));
    const std::int16_t takeB = static_cast<std::int16_t>(-(pb <= pc));
    const std::int16_t bOrC = static_cast<std::int16_t>((b & takeB) | (c & ~takeB));
    const std::int16_t takeA = static_cast<std::int16_t>(-((pa <= pb) & (pa <= pc)));
    const std::int16_t predictor = static_cast<std::int16_t>((a & takeA) | (bOrC & ~takeA));
    out[i] = static_cast<Byte>(row[i] - predictor);
  }
}

// The adaptive filter's measure of a filtered row: its bytes as signed
// numbers, summed by magnitude; in stretches whose sums fit 32 bits (at most
// 128 a byte), which the compiler vectorises.
inline std::uint64_t rowCost(const Byte* __restrict bytes, size_t size) {
  constexpr size_t kStretch = size_t{1} << 24;
  std::uint64_t total = 0;
  for (size_t start = 0; start < size; start += kStretch) {
    const size_t end = std::min(size, start + kStretch);
    std::uint32_t sum = 0;
    for (size_t i = start; i < end; ++i) {
      const int value = static_cast<signed char>(bytes[i]);
      sum += static_cast<std::uint32_t>(value < 0 ? -value : value);
    }
    total += sum;
  }
  return total;
}

// Every row of `picture` (rows of `rowBytes` bytes in PNG's byte order, as
// `rowOf` gives them) filtered into `out`: each row its filter type's byte,
// then its bytes.
template <int Bpp, class RowOf>
void filterRows(RowOf rowOf, long height, size_t rowBytes, PngFilter filter, Byte* out) {
  std::unique_ptr<Byte[]> scratch(new Byte[4 * rowBytes]);
  Byte* zeros = scratch.get();
  std::memset(zeros, 0, rowBytes);
  Byte* candidates[3] = {zeros + rowBytes, zeros + 2 * rowBytes, zeros + 3 * rowBytes};
  const Byte* prior = zeros;
  for (long y = 0; y < height; ++y, out += rowBytes + 1) {
    const Byte* row = rowOf(y);
    Byte* bytes = out + 1;
    switch (filter) {
      case PngFilter::none:
        out[0] = 0;
        std::memcpy(bytes, row, rowBytes);
        break;
      case PngFilter::sub:
        out[0] = 1;
        subRow<Bpp>(row, bytes, rowBytes);
        break;
      case PngFilter::up:
        out[0] = 2;
        upRow(row, prior, bytes, rowBytes);
        break;
      case PngFilter::paeth:
        out[0] = 4;
        paethRow<Bpp>(row, prior, bytes, rowBytes);
        break;
      case PngFilter::adaptive: {
        subRow<Bpp>(row, candidates[0], rowBytes);
        upRow(row, prior, candidates[1], rowBytes);
        paethRow<Bpp>(row, prior, candidates[2], rowBytes);
        const Byte* best = row;
        Byte type = 0;
        std::uint64_t lowest = rowCost(row, rowBytes);
        const Byte types[3] = {1, 2, 4};
        for (int k = 0; k < 3; ++k) {
          const std::uint64_t cost = rowCost(candidates[k], rowBytes);
          if (cost < lowest) {
            lowest = cost;
            best = candidates[k];
            type = types[k];
          }
        }
        out[0] = type;
        std::memcpy(bytes, best, rowBytes);
        break;
      }
    }
    prior = row;
  }
}

// 16-bit samples in this machine's order, as PNG wants them: most
// significant byte first.
inline void bigEndianRow(const Byte* __restrict samples, Byte* __restrict out, size_t size) {
  for (size_t i = 0; i + 1 < size; i += 2) {
    std::uint16_t value;
    std::memcpy(&value, samples + i, 2);
    out[i] = static_cast<Byte>(value >> 8);
    out[i + 1] = static_cast<Byte>(value & 0xff);
  }
}

template <int Bpp>
void filterPicture(const PngPicture& picture, size_t rowBytes, PngFilter filter, Byte* out) {
  const Byte* bytes = picture.bytes.data();
  if (picture.bits == 8) {
    filterRows<Bpp>([&](long y) { return bytes + static_cast<size_t>(y) * rowBytes; },
                    picture.height, rowBytes, filter, out);
    return;
  }
  // Two rows turned round: the one being filtered and the one above it.
  std::unique_ptr<Byte[]> rows(new Byte[2 * rowBytes]);
  filterRows<Bpp>(
      [&](long y) {
        Byte* row = rows.get() + (y % 2) * rowBytes;
        bigEndianRow(bytes + static_cast<size_t>(y) * rowBytes, row, rowBytes);
        return static_cast<const Byte*>(row);
      },
      picture.height, rowBytes, filter, out);
}

Byte* putBigEndian(Byte* at, std::uint32_t value) {
  at[0] = static_cast<Byte>(value >> 24);
  at[1] = static_cast<Byte>(value >> 16);
  at[2] = static_cast<Byte>(value >> 8);
  at[3] = static_cast<Byte>(value);
  return at + 4;
}

// A chunk at `at`: its length, type and data, then the CRC of type and data.
// Returns where it ends.
Byte* putChunk(Byte* at, const char (&type)[5], const Byte* data, size_t size) {
  at = putBigEndian(at, static_cast<std::uint32_t>(size));
  Byte* const typeAt = at;
  std::memcpy(at, type, 4);
  if (size > 0) std::memcpy(at + 4, data, size);
  at += 4 + size;
  return putBigEndian(at, libdeflate_crc32(0, typeAt, size + 4));
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};

// Well within PNG's limit of 2^31 - 1 bytes a chunk.
constexpr size_t kIdatBytes = size_t{1} << 20;
}  // namespace

PngFilter pngFilterOf(int level) {
  // Stored rows gain nothing from a filter. Measured on the sample's pictures
  // and on noise: up is the fastest filter that still compresses, Paeth's
  // predictor costs a tenth more time for files up to half the size, and the
  // adaptive choice another tenth for up to a quarter less (16-bit).
  if (level == 0) return PngFilter::none;
  if (level == 1) return PngFilter::up;
  return level <= 3 ? PngFilter::paeth : PngFilter::adaptive;
}

std::vector<Byte> encodePngPicture(const PngPicture& picture, int level, PngFilter filter) {
  const int pixelBytes = picture.channels * picture.bits / 8;
  const size_t rowBytes = static_cast<size_t>(picture.width) * static_cast<size_t>(pixelBytes);
  const size_t filteredBytes = (rowBytes + 1) * static_cast<size_t>(picture.height);
  std::unique_ptr<Byte[]> filtered(new Byte[filteredBytes]);
  switch (pixelBytes) {
    case 1: filterPicture<1>(picture, rowBytes, filter, filtered.get()); break;
    case 2: filterPicture<2>(picture, rowBytes, filter, filtered.get()); break;
    case 3: filterPicture<3>(picture, rowBytes, filter, filtered.get()); break;
    default: filterPicture<6>(picture, rowBytes, filter, filtered.get()); break;
  }

  const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(level));
  if (!compressor) throw std::bad_alloc();
  // Left uninitialised: only the pages the stream reaches are ever touched.
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filteredBytes);
  std::unique_ptr<Byte[]> stream(new Byte[bound]);
  const size_t streamBytes = libdeflate_zlib_compress(compressor.get(), filtered.get(),
                                                      filteredBytes, stream.get(), bound);
  if (streamBytes == 0)  // the bound is libdeflate's own: never
    throw hostError("frameFormatE", "PNG: the compressed picture outgrew its bound", __FILE__,
                    __LINE__);
  filtered.reset();

  static constexpr Byte signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::uint32_t width = static_cast<std::uint32_t>(picture.width);
  const std::uint32_t height = static_cast<std::uint32_t>(picture.height);
  const Byte colourType = picture.channels == 3 ? 2 : 0;  // truecolour or greyscale
  // Width, height; depth, colour type, deflate, PNG's filter method, no
  // interlacing.
  const Byte header[13] = {static_cast<Byte>(width >> 24),  static_cast<Byte>(width >> 16),
                           static_cast<Byte>(width >> 8),   static_cast<Byte>(width),
                           static_cast<Byte>(height >> 24), static_cast<Byte>(height >> 16),
                           static_cast<Byte>(height >> 8),  static_cast<Byte>(height),
                           static_cast<Byte>(picture.bits), colourType,
                           0,                               0,
                           0};
  const size_t idatChunks = (streamBytes + kIdatBytes - 1) / kIdatBytes;
  std::vector<Byte> png(sizeof signature + 12 + sizeof header + 12 * idatChunks + streamBytes + 12);
  Byte* at = png.data();
  std::memcpy(at, signature, sizeof signature);
  at = putChunk(at + sizeof signature, "IHDR", header, sizeof header);
  for (size_t start = 0; start < streamBytes; start += kIdatBytes)
    at = putChunk(at, "IDAT", stream.get() + start, std::min(kIdatBytes, streamBytes - start));
  putChunk(at, "IEND", nullptr, 0);
  return png;
}

}  // namespace veltrane::detail
