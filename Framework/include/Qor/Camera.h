// A camera as the frame-grabber framework describes it to a driver: kind,
// geometry, depth, per-channel gain and offset, frame size and parameters.
//
//   QorCamera& cam = acquisition.camera();
//   QorLong width = cam.size(0), height = cam.size(1);
//   float g = cam.gain(1);                       // channel 1's gain
//   QorParam& file = cam.getParam("File");       // "noSuchParamE" if absent
#pragma once

#include <vector>

#include "Platform/Export.h"
#include "Qor/NamedObject.h"
#include "Qor/Object.h"
#include "Qor/Param.h"
#include "Qor/SmartPointer.h"
#include "Qor/Types.h"

class QOR_API QorCamera : public QorObject, public QorNamedObject {
public:
  enum { grey = 1, colour = 2 };  // colorType()
  enum { packed = 3 };            // storage(): three interleaved bytes a pixel
  enum { channels = 3 };          // gain and offset are kept for three channels

  QorCamera();
  ~QorCamera() override;

  // Channels 0 to 2 (a grey camera uses 0); any other raises "badChannelE".
  virtual float gain(QorLong channel);
  virtual float offset(QorLong channel);
  // The byte size of one frame.
  virtual QorLong bufferSize();

  // grey or colour, and the storage code (1 to 3; packed: three interleaved
  // bytes a pixel), as the camera definition file set them.
  QorLong colorType() const { return colorKind; }
  QorLong storage() const { return storageKind; }
  // 0: width, 1: height, in pixels.
  QorLong size(QorLong dim) const;
  // Bits per sample; every channel has the same depth.
  QorLong depth(QorLong channel) const;
  // What a host needs to show frames of sensors that a plain depth does not
  // describe; any driver may set them (at selection, say), and hosts read
  // them without knowing the driver:
  // - colorFilter(): the colour filter array of a grey (one sample a pixel)
  //   frame, named by its top-left 2 x 2 pixels in reading order: "RGGB",
  //   "GRBG", "GBRG" or "BGGR"; empty for a plain grey or a colour frame.
  //   Anything else raises "badColorFilterE".
  // - significantBits(): how many low bits of each sample carry the value
  //   (a 12-bit sensor's samples stored in 16 bits, LSB-aligned: 12); the
  //   bits above them are zero. 0, the default, means all of depth().
  //   Outside 0 to 16 raises "badSignificantBitsE".
  const QorString& colorFilter() const { return filterPattern; }
  void setColorFilter(const QorString& pattern);
  QorLong significantBits() const { return valueBits; }
  void setSignificantBits(QorLong bits);
  // The camera's own copy of a declared parameter; "noSuchParamE" with the
  // name when it has none.
  QorParam& getParam(const QorString& name);
  // Every parameter, in the order declared.
  QorLong paramCount() const { return static_cast<QorLong>(params.size()); }
  QorParam& param(QorLong i);

  // Set by the framework while it builds cameras, by a driver whose camera's
  // layout follows from its parameters, and by tests.
  void setKind(QorLong colorType, QorLong storage);
  void setGeometry(QorLong width, QorLong height, QorLong depth);
  void setBufferSize(QorLong bytes) { frameBytes = bytes; }
  // Raises "badChannelE" naming the channel and the camera unless 0 to 2.
  void checkChannel(QorLong channel) const;
  // Channel -1 sets all channels; any other outside 0 to 2 raises "badChannelE".
  void setGain(QorLong channel, float value);
  void setOffset(QorLong channel, float value);
  // Takes `param` over.
  void addParam(QorParam& param);

private:
  QorLong colorKind = grey;
  QorLong storageKind = 1;
  QorLong width = 0;
  QorLong height = 0;
  QorLong bitsPerSample = 8;
  QorLong frameBytes = 0;
  QorString filterPattern;
  QorLong valueBits = 0;
  float gains[channels] = {1.0f, 1.0f, 1.0f};
  float offsets[channels] = {0.0f, 0.0f, 0.0f};
  std::vector<QorTSmartP<QorParam>> params;
};
