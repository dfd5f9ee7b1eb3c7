#include "Scenes.h"

#include <cmath>

namespace {
constexpr double pi = 3.14159265358979323846;

// The bars' colours, R G B each 0.1 or 1, in the order of a test chart.
const float barColours[8][3] = {{1, 1, 1}, {1, 1, 0.1f}, {0.1f, 1, 1}, {0.1f, 1, 0.1f},
                                {1, 0.1f, 1}, {1, 0.1f, 0.1f}, {0.1f, 0.1f, 1}, {0.1f, 0.1f, 0.1f}};

float channelOf(const float rgb[3], int c) {
  return c < 0 ? 0.25f * rgb[0] + 0.5f * rgb[1] + 0.25f * rgb[2] : rgb[c];
}

// x moved left by the distance travelled, wrapped into 0 ... period - 1.
long long movedBack(int x, double seconds, double speed, long long period) {
  const long long shift = static_cast<long long>(std::floor(seconds * speed));
  long long moved = (x - shift) % period;
  return moved < 0 ? moved + period : moved;
}
}  // namespace

void QorScene::brightness(int sensorWidth, int sensorHeight, int y, int x0, int count, int c,
                          double seconds, float* out) const {
  switch (pattern) {
    case QorPattern::bars:
      for (int i = 0; i < count; ++i) {
        const long long bar = movedBack(x0 + i, seconds, speed, 8 * 64) / 64;
        out[i] = channelOf(barColours[bar], c);
      }
      return;
    case QorPattern::checker:
      for (int i = 0; i < count; ++i) {
        const long long column = movedBack(x0 + i, seconds, speed, 2 * 64) / 64;
        out[i] = ((column + y / 64) % 2) == 0 ? 0.9f : 0.1f;
      }
      return;
    case QorPattern::ramp: {
      const float down = sensorHeight > 1 ? static_cast<float>(y) / (sensorHeight - 1) : 0.0f;
      for (int i = 0; i < count; ++i) {
        const float across = sensorWidth > 1 ? static_cast<float>(x0 + i) / (sensorWidth - 1) : 0.0f;
        const float rgb[3] = {across, down, 1.0f - across};
        out[i] = channelOf(rgb, c);
      }
      return;
    }
    case QorPattern::spot: {
      const double cx = sensorWidth * (0.5 + 0.35 * std::sin(2 * pi * seconds / 7.0));
      const double cy = sensorHeight * (0.5 + 0.35 * std::sin(2 * pi * seconds / 5.0));
      const double sigma = sensorHeight / 8.0;
      const double dy = y - cy;
      const double rowFactor = std::exp(-dy * dy / (2 * sigma * sigma));
      for (int i = 0; i < count; ++i) {
        const double dx = x0 + i - cx;
        out[i] = static_cast<float>(0.05 + 0.95 * rowFactor * std::exp(-dx * dx / (2 * sigma * sigma)));
      }
      return;
    }
    case QorPattern::image:
    case QorPattern::sequence: {
      const size_t pages = pictures.pages.size();
      size_t page = 0;
      if (pattern == QorPattern::sequence && pages > 1) {
        // The page of frame k at k periods is k at the same rate: a product
        // just below a whole number by rounding counts as that number.
        const double shown = std::floor(seconds * sequenceRate + 1e-9);
        page = static_cast<size_t>(std::fmod(shown, static_cast<double>(pages)));
      }
      const int channels = pictures.channels;
      const std::uint16_t* row =
          pictures.pages[page].data() + static_cast<size_t>(y) * sensorWidth * channels;
      // A grey sensor's pages have one channel, a colour one's three.
      const int k = channels == 1 || c < 0 ? 0 : c;
      for (int i = 0; i < count; ++i)
        out[i] = static_cast<float>(row[static_cast<size_t>(x0 + i) * channels + k]) * (1.0f / 65535.0f);
      return;
    }
  }
}
