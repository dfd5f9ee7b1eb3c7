// Writes a FrameImage as PNG: 8- or 16-bit grey, or 8-bit RGB.
//
//   writePng("out/colour.png", image);   // "writeFileE" naming the file on failure
#pragma once

#include <string>

#include "FrameImage.h"

void writePng(const std::string& file, const FrameImage& image);
