// The sheet of `grab --sheet`: every frame of a sequence tiled in order, left
// to right and top to bottom, about as many columns as rows, with a thin dark
// gap between tiles so that where one frame ends stays plain.
//
//   ContactSheet sheet("out/sheet.png", frames);
//   sheet.place(k, frameImage(...));   // the first frame fixes the tile size
//   writePng("out/sheet.png", sheet.image());
#pragma once

#include <string>

#include "FrameImage.h"

class ContactSheet {
public:
  ContactSheet(const std::string& file, long frames);

  // Copies `frame` into tile `index`. Every frame of a sequence has the size
  // and layout of the first, because they come from one camera. A sheet that
  // would outgrow what the writers handle is refused with "frameFormatE"
  // naming the file.
  void place(long index, const FrameImage& frame);
  const FrameImage& image() const { return sheet; }

  static constexpr long gap = 4;

private:
  std::string file;
  long frames;
  long columns;
  FrameImage sheet;
};
