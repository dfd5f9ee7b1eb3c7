// Opens each stack named in the argument (paths joined by commas) in ImageJ
// and prints, for each, its slice count and bit depth, then one line a slice:
// the sum of every sample weighted by its position, so that a picture read
// from the wrong place or in the wrong order shows. RGB samples count as
// 0xRRGGBB.
paths = split(getArgument(), ",");
for (p = 0; p < paths.length; p++) {
  open(paths[p]);
  if (nImages == 0) {
    print("stack " + p + ": not opened");
    continue;
  }
  print("stack " + p + ": " + nSlices + " slices, " + bitDepth() + " bits");
  width = getWidth();
  for (i = 1; i <= nSlices; i++) {
    setSlice(i);
    sum = 0;
    for (y = 0; y < getHeight(); y++)
      for (x = 0; x < width; x++)
        sum += (getPixel(x, y) & 0xffffff) * (y * width + x + 1);
    print("slice " + i + ": " + d2s(sum, 0));
  }
  close();
}
