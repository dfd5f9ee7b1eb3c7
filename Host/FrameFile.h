// Writing a frame to a file chosen by its extension:
//   .raw  the frame buffer's bytes exactly as the driver left them
//   .pgm  binary PNM, grey (16-bit as maxval 65535, most significant byte first)
//   .ppm  binary PNM, colour
//   .png  8- or 16-bit grey or 8-bit RGB, channel 0 as red
//
//   if (!frameFileKind(out)) ...               // a usage error: unknown extension
//   writeFrameFile(out, driver.camera(), frame);
#pragma once

#include <optional>
#include <string>

#include "Qor/Buffer.h"
#include "Qor/Camera.h"

enum class FrameFileKind { raw, pgm, ppm, png };

// By the extension, in either case; none for any other name.
std::optional<FrameFileKind> frameFileKind(const std::string& file);

// Refuses a name without a known extension, a grey frame as .ppm and a colour
// frame as .pgm with "frameFormatE"; "writeFileE" when the file cannot be
// written.
void writeFrameFile(const std::string& file, QorCamera& camera,
                    const QorBuffer<unsigned char>& frame);
