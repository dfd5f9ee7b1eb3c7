#include "FrameView.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
bool deep(const veltrane::CameraInfo& camera) { return camera.depth > 8; }

size_t sampleCount(const veltrane::CameraInfo& camera) {
  return static_cast<size_t>(camera.width) * static_cast<size_t>(camera.height) *
         static_cast<size_t>(camera.channels());
}

// The frame's samples as 16-bit values are read in place: the driver copies
// them in the machine's byte order, aligned as its buffer is; a misaligned
// span is copied first.
template <class Body>
auto withSamples(const veltrane::CameraInfo& camera, std::span<const unsigned char> bytes,
                 Body body) {
  const size_t count = sampleCount(camera);
  if (!deep(camera)) return body(bytes.data(), std::min(count, bytes.size()));
  const size_t have = std::min(count, bytes.size() / 2);
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::uint16_t) == 0)
    return body(reinterpret_cast<const std::uint16_t*>(bytes.data()), have);
  std::vector<std::uint16_t> copy(have);
  std::memcpy(copy.data(), bytes.data(), have * 2);
  return body(static_cast<const std::uint16_t*>(copy.data()), have);
}

std::string filterOf(const veltrane::CameraInfo& camera) {
  std::string pattern = camera.colorFilter;
  for (char& c : pattern) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return pattern;
}

// The rounded mean sum / n (halves up), as (2 sum + n) / (2 n), by a
// multiplication: exact while 2 sum + n stays below 2^32 / (2 n), which
// `exact()` tells for a largest sum. Dividing for each pixel would take most
// of a picture's time.
struct Mean {
  std::uint64_t n = 1, magic = 0;
  explicit Mean(std::uint64_t count)
      : n(count), magic((std::uint64_t(1) << 32) / (2 * count) + 1) {}
  bool exact(std::uint64_t largestSum) const {
    return (2 * largestSum + n) < (std::uint64_t(1) << 32) / (2 * n);
  }
  std::uint64_t operator()(std::uint64_t sum) const { return ((2 * sum + n) * magic) >> 32; }
  std::uint64_t divided(std::uint64_t sum) const { return (2 * sum + n) / (2 * n); }
};

// 0 red, 1 green, 2 blue: the filter's colour at x, y.
int siteColour(const std::string& filter, long x, long y) {
  return static_cast<int>(std::string("RGB").find(filter[(y & 1) * 2 + (x & 1)]));
}

template <class T>
std::vector<std::uint16_t> demosaicSamples(const T* samples, long width, long height,
                                           const std::string& filter) {
  std::vector<std::uint16_t> out(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // For a 2 x 2 filter each colour has the same neighbours at every site of
  // one kind: worked out once a site, as offsets in the frame and the mean
  // of so many samples.
  struct Offset {
    int dx, dy;
  };
  struct Neighbours {
    std::vector<Offset> offsets;
    std::array<long, 9> steps{};  // the offsets as distances in the frame
    int count = 0;
  };
  std::array<std::array<Neighbours, 3>, 4> around;
  for (int site = 0; site < 4; ++site)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        Neighbours& n = around[site][siteColour(filter, (site & 1) + dx + 2, (site >> 1) + dy + 2)];
        n.offsets.push_back({dx, dy});
        n.steps[n.count++] = dy * width + dx;
      }
  std::array<int, 4> ownOf{};
  for (int site = 0; site < 4; ++site) ownOf[site] = siteColour(filter, site & 1, site >> 1);
  std::array<Mean, 10> means{Mean(1), Mean(1), Mean(2), Mean(3), Mean(4),
                             Mean(5), Mean(6), Mean(7), Mean(8), Mean(9)};
  for (long y = 0; y < height; ++y) {
    const bool rowInside = y > 0 && y + 1 < height;
    for (long x = 0; x < width; ++x) {
      const int site = static_cast<int>((y & 1) * 2 + (x & 1));
      const int own = ownOf[site];
      const long at = y * width + x;
      std::uint16_t* rgb = &out[static_cast<size_t>(at) * 3];
      if (rowInside && x > 0 && x + 1 < width) {
        for (int c = 0; c < 3; ++c) {
          if (c == own) {
            rgb[c] = samples[at];
            continue;
          }
          const Neighbours& n = around[site][c];
          std::uint64_t sum = 0;
          for (int k = 0; k < n.count; ++k) sum += samples[at + n.steps[k]];
          rgb[c] = n.count ? static_cast<std::uint16_t>(means[n.count](sum)) : 0;
        }
        continue;
      }
      // At the picture's edges, the neighbours inside it.
      for (int c = 0; c < 3; ++c) {
        if (c == own) {
          rgb[c] = samples[at];
          continue;
        }
        std::uint64_t sum = 0, n = 0;
        for (const Offset& o : around[site][c].offsets) {
          const long u = x + o.dx, v = y + o.dy;
          if (u < 0 || u >= width || v < 0 || v >= height) continue;
          sum += samples[v * width + u];
          ++n;
        }
        rgb[c] = n ? static_cast<std::uint16_t>(means[n](sum)) : 0;
      }
    }
  }
  return out;
}

template <class T>
FrameHistogram histogramSamples(const T* samples, size_t count, int channels, int depth) {
  // Tallies over every value the samples' type holds, so that a sample above
  // the camera's depth is counted (in the top bin) rather than lost.
  const size_t size = size_t(1) << (8 * sizeof(T));
  const size_t top = (size_t(1) << depth) - 1;
  const int shift = std::max(0, depth - 8);
  std::vector<std::vector<std::uint32_t>> tallies(channels, std::vector<std::uint32_t>(size));
  if (channels == 1) {
    std::uint32_t* t = tallies[0].data();
    for (size_t i = 0; i < count; ++i) ++t[samples[i]];
  } else {
    std::uint32_t *r = tallies[0].data(), *g = tallies[1].data(), *b = tallies[2].data();
    for (size_t i = 0; i + 2 < count; i += 3) {
      ++r[samples[i]];
      ++g[samples[i + 1]];
      ++b[samples[i + 2]];
    }
  }
  FrameHistogram h;
  h.channels = channels;
  h.counts.assign(static_cast<size_t>(channels) * 256, 0);
  for (int c = 0; c < channels; ++c) {
    const std::vector<std::uint32_t>& t = tallies[c];
    long lo = -1, hi = 0;
    std::uint64_t n = 0, sum = 0;
    for (size_t v = 0; v < size; ++v) {
      const std::uint32_t k = t[v];
      if (k == 0) continue;
      if (lo < 0) lo = static_cast<long>(v);
      hi = static_cast<long>(v);
      n += k;
      sum += k * static_cast<std::uint64_t>(v);
      h.counts[c * 256 + std::min<size_t>(255, v >> shift)] += k;
    }
    h.min.push_back(std::max(lo, 0L));
    h.max.push_back(hi);
    h.mean.push_back(n ? static_cast<double>(sum) / static_cast<double>(n) : 0.0);
    h.saturated.push_back(t[top]);
  }
  return h;
}

// Writes the pixel of `values` (C of them, each 0 … 255): grey as one
// byte, colour as red, green, blue and 255 in one store.
template <int C>
void put(unsigned char* pixel, const unsigned* values) {
  if constexpr (C == 1) {
    pixel[0] = static_cast<unsigned char>(values[0]);
  } else {
    const std::uint32_t rgba = values[0] | values[1] << 8 | values[2] << 16 | 0xff000000u;
    std::memcpy(pixel, &rgba, 4);  // the bytes in order on a little-endian machine
    if constexpr (std::endian::native == std::endian::big) std::reverse(pixel, pixel + 4);
  }
}

// One row of pixels from the `high` rows of samples in `rows`: each pixel's
// box is `Narrow` samples (when 0, `narrow`) from `first`, and the one at
// `extra` when `wide`, on each of those rows; summed in registers, its mean
// mapped through `lut`, or its sum through `sumLuts[wide]` where given.
template <int C, int Narrow, class T>
void viewRow(const T* const* rows, long high, long columns, const std::uint32_t* first,
             const std::uint32_t* extra, const unsigned char* wide, const Mean* means, bool exact,
             const unsigned char* lut, const unsigned char* const* sumLuts, unsigned char* out,
             long narrow) {
  constexpr int outChannels = C == 1 ? 1 : 4;
  for (long i = 0; i < columns; ++i, out += outChannels) {
    std::uint64_t total[C] = {};
    const std::uint32_t weight = wide[i];
    for (long r = 0; r < high; ++r) {
      const T* box = rows[r] + first[i];
      const T* last = rows[r] + extra[i];
      for (int c = 0; c < C; ++c) {
        std::uint32_t sum = weight * last[c];
        if constexpr (Narrow > 0)
          for (int k = 0; k < Narrow; ++k) sum += box[k * C + c];
        else
          for (long k = 0; k < narrow; ++k) sum += box[k * C + c];
        total[c] += sum;
      }
    }
    unsigned values[C];
    if (sumLuts) {
      const unsigned char* shown = sumLuts[weight];
      for (int c = 0; c < C; ++c) values[c] = shown[total[c]];
    } else {
      const Mean& mean = means[weight];
      for (int c = 0; c < C; ++c) values[c] = lut[exact ? mean(total[c]) : mean.divided(total[c])];
    }
    put<C>(out, values);
  }
}

// Each of `C` samples a pixel, averaged over the pixel's box and mapped
// through `lut`; grey goes out as one byte, colour as four.
template <int C, class T>
void viewSamples(const T* samples, long frameWidth, long top, const ViewPicture& shape,
                 const std::vector<unsigned char>& lut, unsigned char* out) {
  constexpr int outChannels = C == 1 ? 1 : 4;
  if (shape.columns == shape.width && shape.rows == shape.height) {
    for (long j = 0; j < shape.rows; ++j) {
      const T* row = samples + (static_cast<size_t>(shape.y + j) * frameWidth + shape.x) * C;
      unsigned char* pixel = out + static_cast<size_t>(j) * shape.columns * outChannels;
      for (long i = 0; i < shape.columns; ++i, row += C, pixel += outChannels) {
        unsigned values[C];
        for (int c = 0; c < C; ++c) values[c] = lut[row[c]];
        put<C>(pixel, values);
      }
    }
    return;
  }
  // Boxes are either of two widths (`narrow` samples or one more) and of
  // two heights, so their means are worked out once a row; the box's extra
  // sample counts through a weight of 0 or 1, with no branch a pixel.
  const long narrow = shape.width / shape.columns;
  std::vector<std::uint32_t> first(static_cast<size_t>(shape.columns)),
      extra(static_cast<size_t>(shape.columns));
  std::vector<unsigned char> wide(static_cast<size_t>(shape.columns));
  for (long i = 0; i < shape.columns; ++i) {
    const long from = static_cast<long>(static_cast<long long>(i) * shape.width / shape.columns);
    const long to = static_cast<long>(static_cast<long long>(i + 1) * shape.width / shape.columns);
    wide[i] = to - from > narrow;
    first[i] = static_cast<std::uint32_t>(from * C);
    extra[i] = static_cast<std::uint32_t>((wide[i] ? to - 1 : from) * C);
  }
  // For small boxes the sums themselves are looked up: a table for each of
  // the (at most four) sizes of box, made once.
  const long lowHigh = shape.height / shape.rows;
  const bool bySum = (narrow + 1) * (lowHigh + 1) * top < 16384;
  std::vector<unsigned char> sumLut[2][2];  // [taller][wider]
  if (bySum)
    for (int tall = 0; tall < 2; ++tall)
      for (int across = 0; across < 2; ++across) {
        const Mean mean(static_cast<std::uint64_t>((narrow + across) * (lowHigh + tall)));
        std::vector<unsigned char>& table = sumLut[tall][across];
        table.resize(static_cast<size_t>(mean.n * top + 1));
        for (std::uint64_t sum = 0; sum < table.size(); ++sum) table[sum] = lut[mean(sum)];
      }
  std::vector<const T*> rows;
  for (long j = 0; j < shape.rows; ++j) {
    const long y0 =
        shape.y + static_cast<long>(static_cast<long long>(j) * shape.height / shape.rows);
    const long y1 =
        shape.y + static_cast<long>(static_cast<long long>(j + 1) * shape.height / shape.rows);
    rows.clear();
    for (long y = y0; y < y1; ++y)
      rows.push_back(samples + (static_cast<size_t>(y) * frameWidth + shape.x) * C);
    const long high = y1 - y0;
    const Mean means[2] = {Mean(static_cast<std::uint64_t>(narrow * high)),
                           Mean(static_cast<std::uint64_t>((narrow + 1) * high))};
    const bool exact = means[1].exact(static_cast<std::uint64_t>((narrow + 1) * high * top));
    unsigned char* pixel = out + static_cast<size_t>(j) * shape.columns * outChannels;
    const unsigned char* tables[2] = {};
    if (bySum) {
      tables[0] = sumLut[high > lowHigh][0].data();
      tables[1] = sumLut[high > lowHigh][1].data();
    }
    const unsigned char* const* sums = bySum ? tables : nullptr;
    auto row = [&]<int Narrow>() {
      viewRow<C, Narrow>(rows.data(), high, shape.columns, first.data(), extra.data(), wide.data(),
                         means, exact, lut.data(), sums, pixel, narrow);
    };
    // Boxes of a few samples across, as from 1:1 to 1:4, unrolled.
    switch (narrow) {
      case 1:
        row.template operator()<1>();
        break;
      case 2:
        row.template operator()<2>();
        break;
      case 3:
        row.template operator()<3>();
        break;
      case 4:
        row.template operator()<4>();
        break;
      default:
        row.template operator()<0>();
    }
  }
}
}  // namespace

bool mosaicked(const veltrane::CameraInfo& camera) {
  const std::string filter = filterOf(camera);
  return camera.channels() == 1 && filter.size() == 4 &&
         filter.find_first_not_of("RGB") == std::string::npos;
}

FrameHistogram histogramOf(const veltrane::CameraInfo& camera,
                           std::span<const unsigned char> bytes) {
  const int depth = static_cast<int>(std::clamp(camera.depth, 1L, 16L));
  return withSamples(camera, bytes, [&](const auto* samples, size_t count) {
    return histogramSamples(samples, count, camera.channels(), depth);
  });
}

std::vector<std::uint16_t> demosaicOf(const veltrane::CameraInfo& camera,
                                      std::span<const unsigned char> bytes) {
  const std::string filter = filterOf(camera);
  return withSamples(camera, bytes, [&](const auto* samples, size_t count) {
    if (count < sampleCount(camera)) return std::vector<std::uint16_t>();
    return demosaicSamples(samples, camera.width, camera.height, filter);
  });
}

ViewPicture viewOf(const veltrane::CameraInfo& camera, std::span<const unsigned char> bytes,
                   const ViewRequest& request, const std::vector<std::uint16_t>* colours) {
  ViewPicture picture;
  picture.x = std::clamp(request.x, 0L, camera.width);
  picture.y = std::clamp(request.y, 0L, camera.height);
  picture.width = std::clamp(request.width, 0L, camera.width - picture.x);
  picture.height = std::clamp(request.height, 0L, camera.height - picture.y);
  picture.columns = std::clamp(request.columns, 0L, picture.width);
  picture.rows = std::clamp(request.rows, 0L, picture.height);
  if (picture.columns == 0 || picture.rows == 0) picture.columns = picture.rows = 0;
  const long top = (1L << std::clamp(camera.depth, 1L, 16L)) - 1;
  picture.black = std::clamp(request.black, 0L, top - 1);
  picture.white = std::clamp(request.white, picture.black + 1, top);
  const bool colour = camera.channels() == 3 || colours != nullptr;
  picture.channels = colour ? 4 : 1;
  const size_t needed = sampleCount(camera) * (deep(camera) ? 2 : 1);
  const bool whole = colours ? colours->size() == static_cast<size_t>(camera.width) *
                                                      static_cast<size_t>(camera.height) * 3
                             : bytes.size() >= needed;
  if (picture.columns == 0 || !whole) {
    picture.columns = picture.rows = 0;
    return picture;
  }

  // Over every value the samples' type holds: those above the depth are white.
  const long stored = deep(camera) || colours ? 65535 : 255;
  std::vector<unsigned char> lut(static_cast<size_t>(stored) + 1);
  const double span = static_cast<double>(picture.white - picture.black);
  for (long v = 0; v <= stored; ++v)
    lut[v] = v <= picture.black ? 0
             : v >= picture.white
                 ? 255
                 : static_cast<unsigned char>((v - picture.black) * 255.0 / span + 0.5);
  picture.pixels.resize(static_cast<size_t>(picture.columns) * picture.rows * picture.channels);
  if (colours) {
    viewSamples<3>(colours->data(), camera.width, stored, picture, lut, picture.pixels.data());
  } else {
    withSamples(camera, bytes, [&](const auto* samples, size_t) {
      if (camera.channels() == 1)
        viewSamples<1>(samples, camera.width, stored, picture, lut, picture.pixels.data());
      else
        viewSamples<3>(samples, camera.width, stored, picture, lut, picture.pixels.data());
      return 0;
    });
  }
  return picture;
}

std::vector<unsigned char> regionOf(const veltrane::CameraInfo& camera,
                                    std::span<const unsigned char> bytes, long x, long y,
                                    long width, long height) {
  const size_t sample = (deep(camera) ? 2 : 1) * static_cast<size_t>(camera.channels());
  const size_t rowBytes = static_cast<size_t>(width) * sample;
  std::vector<unsigned char> out(rowBytes * static_cast<size_t>(height));
  for (long j = 0; j < height; ++j) {
    const size_t at = (static_cast<size_t>(y + j) * camera.width + x) * sample;
    if (at + rowBytes > bytes.size()) break;
    std::memcpy(out.data() + j * rowBytes, bytes.data() + at, rowBytes);
  }
  return out;
}

std::vector<unsigned char> lineOf(const veltrane::CameraInfo& camera,
                                  std::span<const unsigned char> bytes, long x0, long y0, long x1,
                                  long y1) {
  const size_t sample = (deep(camera) ? 2 : 1) * static_cast<size_t>(camera.channels());
  const long steps = std::max(std::labs(x1 - x0), std::labs(y1 - y0));
  std::vector<unsigned char> out(static_cast<size_t>(steps + 1) * sample);
  for (long k = 0; k <= steps; ++k) {
    // As the page reckons it in doubles, so that both name the same samples.
    const double t = steps == 0 ? 0.0 : static_cast<double>(k) / static_cast<double>(steps);
    const double u = static_cast<double>(x0) + static_cast<double>(x1 - x0) * t;
    const double v = static_cast<double>(y0) + static_cast<double>(y1 - y0) * t;
    const long x = static_cast<long>(std::floor(u + 0.5)),
               y = static_cast<long>(std::floor(v + 0.5));
    const size_t at = (static_cast<size_t>(y) * camera.width + x) * sample;
    if (at + sample <= bytes.size()) std::memcpy(&out[k * sample], &bytes[at], sample);
  }
  return out;
}
