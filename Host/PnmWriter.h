// Writes a FrameImage as binary PNM: P5 (grey) or P6 (colour), maxval 255 or
// 65535, 16-bit samples most significant byte first as the format requires.
//
//   writePnm("out/grey16.pgm", image);   // "writeFileE" naming the file on failure
#pragma once

#include <string>

#include "FrameImage.h"

void writePnm(const std::string& file, const FrameImage& image);
