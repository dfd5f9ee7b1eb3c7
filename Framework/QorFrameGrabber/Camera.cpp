/*
 * Describes one camera: its frame layout, its gain and offset for each channel, and its
 * parameters. Channel numbers, the colour filter and the significant bits are checked before they
 * are stored, so a refused value leaves the old one in place. setKind and setGeometry store what
 * they are given, so their callers must check the ranges.
 */
#include "Qor/Camera.h"

#include <string>

#include "Qor/Raise.h"

QorCamera::QorCamera() = default;
QorCamera::~QorCamera() = default;

void QorCamera::checkChannel(QorLong channel) const {
  if (channel < 0 || channel >= channels)
    QOR_RAISE_ARG(QorMessageId("badChannelE", 0),
                  QorString(CString(std::to_string(channel) + " (camera \"" + name().string().str() +
                                    "\" has channels 0 to " + std::to_string(channels - 1) + ")")));
}

float QorCamera::gain(QorLong channel) {
  checkChannel(channel);
  return gains[channel];
}

float QorCamera::offset(QorLong channel) {
  checkChannel(channel);
  return offsets[channel];
}

QorLong QorCamera::bufferSize() { return frameBytes; }

// Dimension 0 is the width and 1 the height; any other number, even a negative one, gives 1.
QorLong QorCamera::size(QorLong dim) const {
  if (dim == 0) return width;
  if (dim == 1) return height;
  return 1;
}

QorLong QorCamera::depth(QorLong) const { return bitsPerSample; }

// If two parameters share a name, the one added first is found.
QorParam& QorCamera::getParam(const QorString& name) {
  for (QorTSmartP<QorParam>& param : params)
    if (param->name() == name) return *param.get();
  QOR_RAISE_ARG(QorMessageId("noSuchParamE", 0),
                QorString(name.string() + " (camera \"" + this->name().string() + "\")"));
}

QorParam& QorCamera::param(QorLong i) {
  if (i < 0 || i >= paramCount()) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  return *params[static_cast<size_t>(i)].get();
}

void QorCamera::setKind(QorLong colorType, QorLong storage) {
  colorKind = colorType;
  storageKind = storage;
}

void QorCamera::setGeometry(QorLong w, QorLong h, QorLong d) {
  width = w;
  height = h;
  bitsPerSample = d;
}

// An empty pattern is accepted and means no filter; the match is exact, so "rggb" is refused.
void QorCamera::setColorFilter(const QorString& pattern) {
  const std::string text = pattern.string().str();
  if (!text.empty() && text != "RGGB" && text != "GRBG" && text != "GBRG" && text != "BGGR")
    QOR_RAISE_ARG(QorMessageId("badColorFilterE", 0),
                  QorString(CString("\"" + text + "\" (camera \"" + name().string().str() +
                                    "\"): one of RGGB, GRBG, GBRG, BGGR or none")));
  filterPattern = pattern;
}

void QorCamera::setSignificantBits(QorLong bits) {
  if (bits < 0 || bits > 16)
    QOR_RAISE_ARG(QorMessageId("badSignificantBitsE", 0),
                  QorString(CString(std::to_string(bits) + " (camera \"" + name().string().str() +
                                    "\"): 0 to 16")));
  valueBits = bits;
}

// Channel -1 skips the check and writes every entry, while 2 writes gains[2] alone; -2 is refused
// by checkChannel before the loop.
void QorCamera::setGain(QorLong channel, float value) {
  if (channel != -1) checkChannel(channel);
  for (QorLong k = 0; k < channels; ++k)
    if (channel < 0 || channel == k) gains[k] = value;
}

void QorCamera::setOffset(QorLong channel, float value) {
  if (channel != -1) checkChannel(channel);
  for (QorLong k = 0; k < channels; ++k)
    if (channel < 0 || channel == k) offsets[k] = value;
}

// Takes the parameter over before the list grows, so that a failing push_back still disposes of
// it.
void QorCamera::addParam(QorParam& param) {
  QorTSmartP<QorParam> held(&param);
  params.push_back(held);
}
