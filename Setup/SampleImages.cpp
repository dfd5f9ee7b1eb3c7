// Writes the test image of every camera in a sample camera definition file:
//
//   SampleImages Setup/Data/Drivers/Sample/Sample.cam build/release/share/veltrane/root/Images
//
// Each image is a picture on which scrolling, offset and gain are plain to
// see: a left-to-right gradient (a scroll shows as the seam where the right
// edge comes round; offset and gain as the flat stretches where they clip), a
// step wedge above and a reversed gradient below it, a grid, and three large
// shapes (a disc, a left-pointing triangle, and a square that holds a
// top-to-bottom gradient). The colour image gives each channel its own
// gradient, a wedge of the eight pure colours, a grey band that a per-channel
// gain tints, and a red disc, green triangle and blue square. The file is
// "Header" bytes of description, then one frame of buffer-size bytes in the
// camera's layout, samples in the machine's byte order.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Qor/Param.h"
#include "Qor/Raise.h"
#include "Sample1Acq.h"

namespace {
struct Colour {
  double red, green, blue;
};

Colour grey(double v) { return {v, v, v}; }
Colour inverted(Colour c) { return {1 - c.red, 1 - c.green, 1 - c.blue}; }

struct Picture {
  long width;
  long height;
  bool colour;

  Colour at(long x, long y) const {
    const double u = width > 1 ? static_cast<double>(x) / (width - 1) : 0.0;
    const double v = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
    const long band = height / 8;

    if (y < band) {  // eight steps
      const long step = x * 8 / width;
      if (!colour) return grey(step / 7.0);
      return {static_cast<double>(step & 1), static_cast<double>((step >> 1) & 1),
              static_cast<double>((step >> 2) & 1)};
    }
    if (y >= height - band) return grey(colour ? u : 1 - u);

    const Colour background = colour ? Colour{u, v, 0.6 * (1 - u)} : grey(u);
    const double unit = height / 100.0;  // shapes scale with the picture
    const double cy = height / 2.0;

    // Disc, outlined.
    const double dx = x - width * 0.2, dy = y - cy, r = 24 * unit;
    const double d = std::sqrt(dx * dx + dy * dy);
    if (d < r - 1.5 * unit) return colour ? Colour{1, 0.1, 0.1} : grey(1);
    if (d < r) return grey(0);

    // Triangle pointing left: apex at 42% of the width, base at 58%.
    const double left = width * 0.42, right = width * 0.58, half = 20 * unit;
    if (x >= left && x <= right) {
      const double reach = half * (x - left) / (right - left);
      if (std::abs(y - cy) <= reach) return colour ? Colour{0.1, 0.9, 0.1} : grey(0);
    }

    // Square with a light border; the grey one holds a top-to-bottom gradient,
    // so that clipping shows across the picture's other direction too.
    const double sx = std::abs(x - width * 0.78), sy = std::abs(y - cy), s = 18 * unit;
    if (sx < s - 1.5 * unit && sy < s - 1.5 * unit)
      return colour ? Colour{0.1, 0.2, 1} : grey(0.5 - (y - cy) / (2 * s));
    if (sx < s && sy < s) return grey(1);

    // Grid lines, 2 pixels wide, always against the background.
    const long cell = std::max(4L, height / 6);
    if (x % cell < 2 || y % cell < 2) return inverted(background);
    return background;
  }
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// One frame of `frameBytes` bytes in the camera's layout; whatever the frame
// holds beyond its pixels is zero, and a shorter frame is cut.
std::vector<unsigned char> frameOf(QorCamera& camera) {
  const long width = camera.size(0), height = camera.size(1), depth = camera.depth(0);
  const bool colour = camera.colorType() == QorCamera::colour;
  const long bytesPerSample = (depth + 7) / 8;
  const double maxValue = std::pow(2.0, static_cast<double>(depth)) - 1;
  const Picture picture{width, height, colour};

  std::vector<unsigned char> frame(static_cast<size_t>(camera.bufferSize()), 0);
  size_t at = 0;
  auto put = [&](double level) {
    unsigned long sample = static_cast<unsigned long>(std::lround(level * maxValue));
    for (long b = 0; b < bytesPerSample; ++b, sample >>= 8) {
      // Little end first: the byte order of this machine's frame buffers.
      if (at < frame.size()) frame[at] = static_cast<unsigned char>(sample & 0xff);
      ++at;
    }
  };
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < width; ++x) {
      const Colour c = picture.at(x, y);
      if (colour) {
        put(c.red);
        put(c.green);
        put(c.blue);
      } else {
        put(c.red);
      }
    }
  return frame;
}

void writeImage(QorCamera& camera, const std::string& directory) {
  const std::string name = camera.name().c_str();
  auto* file = dynamic_cast<QorStringParam*>(&camera.getParam("File"));
  auto* header = dynamic_cast<QorIntParam*>(&camera.getParam("Header"));
  if (file == nullptr || header == nullptr || header->value() < 0)
    fail("camera \"" + name + "\": \"File\" must be text and \"Header\" a number of at least 0");
  const std::filesystem::path relative(file->value().c_str());
  if (relative.empty() || relative.is_absolute())
    fail("camera \"" + name + "\": \"File\" must name a file under Images/, not \"" +
         relative.string() + "\"");

  const std::filesystem::path path = std::filesystem::path(directory) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::string description =
      "Veltrane sample test image for camera \"" + name + "\", " + std::to_string(camera.size(0)) +
      " x " + std::to_string(camera.size(1)) + ", " + std::to_string(camera.depth(0)) + " bits.\n";
  description.resize(static_cast<size_t>(header->value()), '\0');
  const std::vector<unsigned char> frame = frameOf(camera);

  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) fail("cannot write " + path.string());
  const bool written =
      std::fwrite(description.data(), 1, description.size(), out) == description.size() &&
      std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
  if (std::fclose(out) != 0 || !written) fail("cannot write " + path.string());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: SampleImages CAMERA_FILE IMAGES_DIRECTORY\n");
    return 2;
  }
  try {
    // The driver declares the parameters that the definition file sets.
    QorTSmartP<QorSample1Acq> driver(new QorSample1Acq);
    driver->make(QorString(argv[1]));
    for (QorLong i = 0; i < driver->cameraCount(); ++i) writeImage(driver->cameraAt(i), argv[2]);
  } catch (QorException* e) {
    std::fprintf(stderr, "SampleImages: %s [%s]\n", static_cast<const char*>(e->message()),
                 e->key());
    delete e;
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SampleImages: %s\n", e.what());
    return 1;
  }
  return 0;
}
