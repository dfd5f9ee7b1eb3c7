/*
 * Writes one camera frame to disk in the format that the ending of the file's name selects. The
 * ending is resolved first, so an unknown one is refused before anything is encoded or written.
 * Raw frames go out as they are and TIFF is encoded from the frame's bytes, while the other kinds
 * pass through frameImage(), whose channel count decides whether PGM or PPM can hold the picture.
 */
#include <algorithm>
#include <cctype>

#include "HostState.h"
#include "OutputFile.h"
#include "Veltrane/Images.h"

namespace veltrane {
namespace detail {
std::vector<unsigned char> encodeTiffFrame(const CameraInfo& camera,
                                           std::span<const unsigned char> frame,
                                           const std::string& file,
                                           const FrameFileOptions& options);
}  // namespace detail

std::optional<FrameFileKind> frameFileKind(const std::string& file) {
  const size_t dot = file.rfind('.');
  // A slash after the last dot means that the dot belongs to a folder: "run.1/frame" has no
  // ending.
  if (dot == std::string::npos || file.find('/', dot) != std::string::npos) return std::nullopt;
  std::string extension = file.substr(dot + 1);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "raw") return FrameFileKind::raw;
  if (extension == "pgm") return FrameFileKind::pgm;
  if (extension == "ppm") return FrameFileKind::ppm;
  if (extension == "png") return FrameFileKind::png;
  if (extension == "tif" || extension == "tiff") return FrameFileKind::tiff;
  return std::nullopt;
}

void writeFrameFile(const std::string& file, const CameraInfo& camera,
                    std::span<const unsigned char> frame, const FrameFileOptions& options) {
  const std::optional<FrameFileKind> kind = frameFileKind(file);
  if (!kind)
    throw hostError("frameFormatE", file + ": the name must end in .raw, .pgm, .ppm, .png, .tif or .tiff",
                    __FILE__, __LINE__);
  // Raw is written without a look at the camera, so layouts that no image format holds can still
  // be saved, along with bytes beyond the picture.
  if (*kind == FrameFileKind::raw) {
    writeWholeFile(file, frame.data(), frame.size());
    return;
  }
  if (*kind == FrameFileKind::tiff) {
    // Straight from the frame's bytes: its layout is the page's.
    const std::vector<unsigned char> bytes = detail::encodeTiffFrame(camera, frame, file, options);
    writeWholeFile(file, bytes.data(), bytes.size());
    return;
  }
  const FrameImage image = frameImage(camera, frame, file);
  if (*kind == FrameFileKind::pgm && image.channels != 1)
    throw hostError("frameFormatE",
                    file + ": camera \"" + camera.name +
                        "\" gives colour frames; write them as .ppm, .png or .raw",
                    __FILE__, __LINE__);
  if (*kind == FrameFileKind::ppm && image.channels != 3)
    throw hostError("frameFormatE",
                    file + ": camera \"" + camera.name +
                        "\" gives grey frames; write them as .pgm, .png or .raw",
                    __FILE__, __LINE__);
  if (*kind == FrameFileKind::png)
    writePng(file, image, options.pngLevel);
  else
    writePnm(file, image);
}
}  // namespace veltrane
