/*
 * Simulates a camera sensor behind the framework's acquisition interface. Selecting a camera turns
 * its parameters into a checked layout and a scene, then restarts the frame count and clock.
 * Acquiring a frame takes a frame number from the clock or from a software trigger, renders the
 * scene's light through the sensor model into the target buffer, and applies the framework's gain
 * and offset. A camera must be selected and a target set by startGrab before a frame can be
 * acquired. The trigger count is shared with the TriggerSoftware parameter and with freeze, under
 * its own mutex.
 */
#include "Sample2Acq.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/TickCount.h"
#include "Qor/BaseEnv.h"
#include "Qor/Exception.h"
#include "Qor/FrameGrabberEnv.h"
#include "Qor/Raise.h"

namespace {
std::string cameraName(QorCamera& camera) { return camera.name().string().str(); }

// Looks the parameter up by name and checks its class with a pointer cast, so that a parameter of
// another kind is refused with its name and the camera's instead of ending in a bare
// std::bad_cast.
template <class Param>
Param& declared(QorCamera& camera, const char* name) {
  Param* param = dynamic_cast<Param*>(&camera.getParam(name));
  if (param == nullptr)
    QOR_RAISE_ARG(QorMessageId("badParamKindE", 0),
                  QorString(CString(std::string(name) + " (camera \"" + cameraName(camera) +
                                    "\") is not the parameter this driver declares")));
  return *param;
}

QorLong integer(QorCamera& camera, const char* name) { return declared<QorIntParam>(camera, name).value(); }
std::string choice(QorCamera& camera, const char* name) {
  return declared<QorChoiceParam>(camera, name).value().string().str();
}

// The caller passes its own __FILE__ and __LINE__, so the error points at the check that failed
// and not at this helper.
[[noreturn]] void refuseValue(QorCamera& camera, const std::string& what, const char* file, QorLong line) {
  qorRaise(QorMessageId("badParamValueE", 0),
           QorString(CString(what + " (camera \"" + cameraName(camera) + "\")")), file, line);
}

// The names must match the PixelFormat choices in initAcquisition. Mono12 has no branch of its own
// and is the fallthrough, so a choice added there without a branch here would be rendered as
// Mono12.
QorPixelFormat formatOf(const std::string& name) {
  if (name == "Mono8") return QorPixelFormat::mono8;
  if (name == "Mono10") return QorPixelFormat::mono10;
  if (name == "Mono16") return QorPixelFormat::mono16;
  if (name == "BayerRG8") return QorPixelFormat::bayerRG8;
  if (name == "BayerRG12") return QorPixelFormat::bayerRG12;
  if (name == "RGB8") return QorPixelFormat::rgb8;
  return QorPixelFormat::mono12;
}

// The ADC bits a format carries; Mono16 carries any from 8 to 16.
int formatBits(QorPixelFormat format) {
  switch (format) {
    case QorPixelFormat::mono10: return 10;
    case QorPixelFormat::mono12:
    case QorPixelFormat::bayerRG12: return 12;
    case QorPixelFormat::mono16: return 16;
    default: return 8;
  }
}

// The same rule as formatOf: "bars" is the fallthrough, and the other names must match the Pattern
// choices.
QorPattern patternOf(const std::string& name) {
  if (name == "checker") return QorPattern::checker;
  if (name == "ramp") return QorPattern::ramp;
  if (name == "spot") return QorPattern::spot;
  if (name == "image") return QorPattern::image;
  if (name == "sequence") return QorPattern::sequence;
  return QorPattern::bars;
}

// The pictures of an image or sequence scene: File under the root's Images/
// first, then by its own name; a regular file, or a folder for a sequence.
QorScenePages readPictures(QorCamera& camera, const std::string& name, const QorSceneLayout& layout,
                           bool sequence) {
  // The two places are tried in order. A missing path, or one of the wrong kind, moves on to the
  // next, but a picture that is found and cannot be read is refused at once without trying the
  // second place. An empty name is passed over because the first path would then be the Images
  // folder itself, which a sequence would accept.
  const std::string places[] = {QorBaseEnv::veltranePath().string().str() + "/Images/" + name, name};
  for (const std::string& path : places) {
    struct stat status {};
    if (name.empty() || ::stat(path.c_str(), &status) != 0) continue;
    if (!S_ISREG(status.st_mode) && !(sequence && S_ISDIR(status.st_mode))) continue;
    try {
      return qorReadScenePages(path, layout.sensorWidth, layout.sensorHeight, layout.colourScene() ? 3 : 1,
                               sequence);
    } catch (const QorImageError& error) {
      QOR_RAISE_ARG(QorMessageId("badImageE", 0),
                    QorString(CString(std::string(error.what()) + " (camera \"" + cameraName(camera) + "\")")));
    }
  }
  QOR_RAISE_ARG(QorMessageId("fileNotFoundE", 0),
                QorString(CString("\"" + name + "\" (camera \"" + cameraName(camera) + "\")")));
}

}  // namespace

// The trigger count must exist before initAcquisition, which hands it to the TriggerSoftware
// parameter, and the parameters must be declared before make, whose layoutFor looks them up on
// each camera.
QorSample2Acq::QorSample2Acq(const QorString& cameraFile) : triggers(std::make_shared<QorTriggerCount>()) {
  initAcquisition();
  make(cameraFile);
}

QorSample2Acq::QorSample2Acq() : triggers(std::make_shared<QorTriggerCount>()) { initAcquisition(); }

QorSample2Acq::~QorSample2Acq() = default;

void QorSample2Acq::initAcquisition() {
  setAcqCap(3);
  // The bounds are relied on further down: a frame rate of at least 0.01 keeps periodUs from
  // dividing by zero, and a FullWell of at least 1 keeps the electrons per ADU above zero. The
  // order of the choices matters too, because frames compare indexes: Noise is on at 0, while
  // Stamp and TriggerMode are on at 1. In AdcBits, Width and Height, 0 asks for a value derived
  // from the format or the sensor.
  QorParam* params[] = {
      new QorChoiceParam("Pattern", "bars", {"bars", "checker", "ramp", "spot", "image", "sequence"}),
      new QorStringParam(QorString("File"), QorString("")),
      new QorNumberParam("SequenceRate", "10", 0.01, 1000.0),
      new QorRangedIntParam("Speed", 100, -100000, 100000),
      new QorRangedIntParam("Illumination", 1000000, 0, 2000000000),
      new QorRangedIntParam("ExposureTime", 10000, 1, 10000000),
      new QorRangedIntParam("QuantumEfficiency", 60, 0, 100),
      new QorNumberParam("DarkCurrent", "10", 0.0, 1e6),
      new QorNumberParam("ReadNoise", "2.5", 0.0, 1000.0),
      new QorRangedIntParam("FullWell", 10000, 1, 10000000),
      new QorNumberParam("Gain", "0", 0.0, 48.0),
      new QorRangedIntParam("BlackLevel", 0, 0, 65535),
      new QorRangedIntParam("AdcBits", 0, 0, 16),
      new QorChoiceParam("PixelFormat", "Mono12",
                         {"Mono8", "Mono10", "Mono12", "Mono16", "BayerRG8", "BayerRG12", "RGB8"}),
      new QorRangedIntParam("OffsetX", 0, 0, 65535),
      new QorRangedIntParam("OffsetY", 0, 0, 65535),
      new QorRangedIntParam("Width", 0, 0, 65535),
      new QorRangedIntParam("Height", 0, 0, 65535),
      new QorRangedIntParam("Binning", 1, 1, 4),
      new QorChoiceParam("Noise", "on", {"on", "off"}),
      new QorRangedIntParam("Seed", 1, 0, 2147483647),
      new QorRangedIntParam("Defects", 100, 0, 100000),
      new QorNumberParam("AcquisitionFrameRate", "30", 0.01, 100000.0),
      new QorRangedIntParam("ReadoutTime", 1000, 0, 10000000),
      new QorChoiceParam("TriggerMode", "Off", {"Off", "On"}),
      new QorChoiceParam("TriggerSource", "Software", {"Software"}),
      new QorTriggerParam("TriggerSoftware", triggers),
      new QorChoiceParam("Stamp", "off", {"off", "on"}),
      new QorNumberParam("DropRate", "0", 0.0, 1.0),
  };
  for (QorParam* param : params) addCamParameter(*param);
}

// Changes nothing on the camera or the driver, so a refusal at any point leaves both as they were.
// make and setCamera rely on this and apply the result only after it returns.
QorSceneLayout QorSample2Acq::layoutFor(QorCamera& camera) {
  const std::string name = cameraName(camera);
  auto known = sensors.find(name);
  // A camera's kind is grey or packed colour, as its definition gives it;
  // selection then sets the kind its PixelFormat makes.
  if (known == sensors.end() && !(camera.colorType() == QorCamera::grey && camera.storage() == 1) &&
      !(camera.colorType() == QorCamera::colour && camera.storage() == QorCamera::packed))
    QOR_RAISE_ARG(QorMessageId("notADefinedCamE", 0), camera.name());
  // Once a layout has been applied, camera.size() is the region's size. A remembered sensor
  // therefore takes precedence, or each selection would cut its region out of the previous one.
  Sensor sensor = known != sensors.end() ? known->second : Sensor{camera.size(0), camera.size(1)};

  QorSceneLayout next;
  next.format = formatOf(choice(camera, "PixelFormat"));
  next.sensorWidth = sensor.width;
  next.sensorHeight = sensor.height;
  // 0 takes the format's own depth. Otherwise the value must equal that depth, except that Mono16
  // accepts 8 to 16: Mono12 with AdcBits 10 is refused, while Mono16 with AdcBits 12 gives 12-bit
  // values in 16-bit samples.
  const QorLong adcBits = integer(camera, "AdcBits");
  const int carried = formatBits(next.format);
  if (adcBits != 0 && adcBits != carried && !(next.format == QorPixelFormat::mono16 && adcBits >= 8))
    refuseValue(camera,
                "AdcBits = " + std::to_string(adcBits) + ": " + choice(camera, "PixelFormat") +
                    " carries " + std::to_string(carried) + " bits (Mono16 any of 8 to 16)",
                __FILE__, __LINE__);
  next.adcBits = adcBits != 0 ? static_cast<int>(adcBits) : carried;
  const QorLong binning = integer(camera, "Binning");
  // The parameter's range of 1 to 4 lets 3 through, so it is refused here.
  if (binning == 3) refuseValue(camera, "Binning = 3: 1, 2 or 4", __FILE__, __LINE__);
  next.binning = static_cast<int>(binning);
  next.offsetX = static_cast<int>(integer(camera, "OffsetX"));
  next.offsetY = static_cast<int>(integer(camera, "OffsetY"));
  // Width and Height count binned output pixels, while the offsets and spans count sensor pixels.
  // On a sensor 1920 wide with OffsetX 100 and Binning 4, Width 400 spans 1600 columns and ends at
  // 1700, which fits. Width 0 spans the remaining 1820 and gives 455 output pixels. The spans are
  // long long, so the products are compared with the sensor before being narrowed to int.
  const QorLong width = integer(camera, "Width"), height = integer(camera, "Height");
  // A zero size is the rest of the sensor beyond the offset.
  const long long spanX = width != 0 ? width * binning : sensor.width - next.offsetX;
  const long long spanY = height != 0 ? height * binning : sensor.height - next.offsetY;
  const std::string region = "region " + std::to_string(spanX) + " x " + std::to_string(spanY) +
                             " at (" + std::to_string(next.offsetX) + ", " + std::to_string(next.offsetY) +
                             ") with Binning " + std::to_string(binning);
  if (spanX <= 0 || spanY <= 0 || next.offsetX + spanX > sensor.width || next.offsetY + spanY > sensor.height)
    QOR_RAISE_ARG(QorMessageId("badRegionE", 0),
                  QorString(CString(region + " is outside the sensor of " + std::to_string(sensor.width) +
                                    " x " + std::to_string(sensor.height) + " pixels (camera \"" + name + "\")")));
  // The division rounds down: a remainder smaller than the binning at the right or bottom edge is
  // not read.
  next.width = static_cast<int>(spanX / binning);
  next.height = static_cast<int>(spanY / binning);
  // Even offsets keep the region's first pixel on a red filter, as the "RGGB" set in applyLayout
  // says. Binning would add neighbours that lie under different filters.
  if (next.bayer() && (next.offsetX % 2 != 0 || next.offsetY % 2 != 0 || binning != 1))
    QOR_RAISE_ARG(QorMessageId("badRegionE", 0),
                  QorString(CString(region + ": a Bayer format needs even offsets and no binning (camera \"" +
                                    name + "\")")));
  return next;
}

// Overwrites the camera's size and kind with those of the region, so the sensor's size has to be
// stored in sensors by then.
void QorSample2Acq::applyLayout(QorCamera& camera, const QorSceneLayout& next) {
  const bool packed = next.format == QorPixelFormat::rgb8;
  const QorLong depth = next.bytesPerSample() * 8;
  camera.setKind(packed ? QorCamera::colour : QorCamera::grey, packed ? QorCamera::packed : 1);
  camera.setGeometry(next.width, next.height, depth);
  camera.setBufferSize(static_cast<QorLong>(next.frameBytes()));
  camera.setColorFilter(QorString(next.bayer() ? "RGGB" : ""));
  camera.setSignificantBits(next.adcBits);
}

void QorSample2Acq::make(const QorString& cameraFile) {
  // The sensor sizes are forgotten after the new definition is read, so that a camera with the
  // same name as an earlier one does not inherit its size.
  QorAcquisition::make(cameraFile);
  // The cameras are shown with the layout their parameters give from the
  // start; one whose parameters are refused keeps the definition's until
  // its selection says why.
  sensors.clear();
  for (QorLong i = 0; i < cameraCount(); ++i) {
    QorCamera& camera = cameraAt(i);
    try {
      // If this throws, neither the sensors entry nor the camera has been touched, and a later
      // selection reads the definition's size again.
      const QorSceneLayout described = layoutFor(camera);
      sensors[cameraName(camera)] = Sensor{described.sensorWidth, described.sensorHeight};
      applyLayout(camera, described);
    } catch (QorException* refused) {
      delete refused;
    }
  }
}

// Everything that can refuse the selection, from the layout to reading the pictures, comes before
// the first assignment to a member or to the camera. Moving applyLayout above readPictures would
// leave a camera half changed when its file is missing.
void QorSample2Acq::setCamera(QorCamera& camera) {
  const QorSceneLayout next = layoutFor(camera);
  QorScene nextScene;
  nextScene.pattern = patternOf(choice(camera, "Pattern"));
  if (nextScene.pattern == QorPattern::image || nextScene.pattern == QorPattern::sequence)
    nextScene.pictures = readPictures(camera, declared<QorStringParam>(camera, "File").value().string().str(),
                                      next, nextScene.pattern == QorPattern::sequence);

  sensors[cameraName(camera)] = Sensor{next.sensorWidth, next.sensorHeight};
  applyLayout(camera, next);
  layout = next;
  scene = std::move(nextScene);
  QorAcquisition::setCamera(camera);
  // Every parameter a frame reads, found now by its own name: frames then
  // look them up without making a string.
  liveParams.clear();
  // The list holds pointers into the selected camera's parameters, which is why it is rebuilt at
  // each selection and must not outlive it.
  for (QorLong i = 0; i < camera.paramCount(); ++i)
    liveParams.emplace_back(camera.param(i).name().c_str(), &camera.param(i));
  clearFrameFacts();
  nextFrame = 0;
  // Time zero of the free-running clock: acquireFrame derives its frame number from the ticks
  // since this moment.
  selectedTick = GetTickCount();
  {
    // Triggers written before the selection are discarded, so they do not make frames on the newly
    // selected camera.
    std::lock_guard<std::mutex> hold(triggers->mutex);
    triggers->pending = 0;
  }
}

// Reads the parameters afresh at each call, so a changed value takes effect with the next frame
// without a new selection. The reference returned is good until a call that finds different
// settings, which replaces the model.
const QorSensorModel& QorSample2Acq::currentModel() {
  QorCamera& cam = camera();
  QorSensorSettings s;
  s.seed = static_cast<std::uint32_t>(liveInt("Seed"));
  s.exposureUs = static_cast<double>(liveInt("ExposureTime"));
  s.quantumEfficiency = liveInt("QuantumEfficiency") / 100.0;
  s.darkCurrent = liveNumber("DarkCurrent");
  s.readNoise = liveNumber("ReadNoise");
  s.fullWell = static_cast<double>(liveInt("FullWell"));
  s.adcBits = layout.adcBits;
  // With 12 bits this is 4095, so a FullWell of 10000 at 0 dB gives about 2.44 electrons an ADU,
  // and a Gain of 20 dB gives about 0.244.
  const double maxAdu = std::ldexp(1.0, layout.adcBits) - 1.0;
  // At 0 dB the full well spans the ADC's range; each 20 dB is ten times
  // fewer electrons an ADU.
  s.ePerAdu = s.fullWell / maxAdu / std::pow(10.0, liveNumber("Gain") / 20.0);
  // The limit follows the ADC depth, which the parameter's fixed range of 0 to 65535 cannot
  // express: at 8 bits 255 is accepted and 256 refused.
  const QorLong black = liveInt("BlackLevel");
  if (black > maxAdu)
    refuseValue(cam, "BlackLevel = " + std::to_string(black) + ": above " +
                         std::to_string(static_cast<long>(maxAdu)) + ", the ADC's top",
                __FILE__, __LINE__);
  s.blackLevel = static_cast<std::uint32_t>(black);
  s.noise = liveChoice("Noise") == 0;
  s.defectsPerMillion = static_cast<std::uint32_t>(liveInt("Defects"));
  // The count covers the whole sensor, not the region, and one plane for each colour channel, to
  // match the pixel indexes that renderFrame passes to the model.
  s.pixelCount = static_cast<std::uint32_t>(layout.sensorWidth) * static_cast<std::uint32_t>(layout.sensorHeight) *
                 static_cast<std::uint32_t>(layout.channels());
  // The model is rebuilt only when a setting differs, since its defect list would otherwise be
  // made again for each frame.
  if (!model || !(model->settings() == s)) model = std::make_unique<QorSensorModel>(s);
  return *model;
}

// Compares the text and not the pointers, because the names come from the parameters' own storage
// and the callers pass literals.
QorParam& QorSample2Acq::live(const char* name) {
  for (const auto& [known, param] : liveParams)
    if (std::strcmp(known, name) == 0) return *param;
  QorParam& param = camera().getParam(name);
  // Keeps the caller's pointer as the key, so name must stay valid as long as the list does. The
  // callers here pass string literals.
  liveParams.emplace_back(name, &param);
  return param;
}

QorLong QorSample2Acq::liveInt(const char* name) { return dynamic_cast<QorIntParam&>(live(name)).value(); }
double QorSample2Acq::liveNumber(const char* name) { return dynamic_cast<QorNumberParam&>(live(name)).number(); }
int QorSample2Acq::liveChoice(const char* name) { return dynamic_cast<QorChoiceParam&>(live(name)).index(); }

// The slower of the two limits sets the pace. At the defaults, 30 frames a second gives 33333 µs
// against 11000 µs of exposure and readout, so the rate decides. With an ExposureTime of 50000 the
// period becomes 51000 µs.
double QorSample2Acq::periodUs() {
  const double byRate = 1e6 / liveNumber("AcquisitionFrameRate");
  const double byTiming = static_cast<double>(liveInt("ExposureTime")) + static_cast<double>(liveInt("ReadoutTime"));
  return std::max(byRate, byTiming);
}

// The answer depends on the seed, the rate and the frame number alone, so asking again about the
// same frame gives the same result while those stay. acquireFrame needs this to step back to the
// same delivered frame throughout a run of drops.
bool QorSample2Acq::dropped(std::uint64_t frame) {
  const double rate = liveNumber("DropRate");
  if (rate <= 0.0) return false;
  // The 32-bit draw is compared with the rate scaled to 2^32: at 0.25 the draws below 1073741824
  // are drops, and at 1 every draw is.
  const std::uint32_t draw = QorSensorMath::deriveKey(static_cast<std::uint64_t>(liveInt("Seed")),
                                                      frame, 0x64726f70u);
  return draw < rate * 4294967296.0;
}

// Goes through the region row by row and, within a row, channel by channel: first the light on the
// sensor rows that are binned together, then the model's conversion of it to samples in out.
void QorSample2Acq::renderFrame(std::uint64_t frame, unsigned char* out) {
  const QorSensorModel& model = currentModel();
  const QorFrameKeys keys = model.keysFor(frame);
  scene.speed = static_cast<double>(liveInt("Speed"));
  scene.sequenceRate = liveNumber("SequenceRate");
  // Scene time follows the frame number and not the clock, so a frame can be rendered again with
  // the same content. At the default rate, frame 30 shows the scene at 1 second.
  const double seconds = static_cast<double>(frame) * periodUs() * 1e-6;
  const float illumination = static_cast<float>(liveInt("Illumination"));
  const int b = layout.binning;
  // Light is computed for sensor pixels, before binning, so a row of width output pixels needs
  // width times b values.
  const int span = layout.width * b;
  const int channels = layout.channels();
  const std::uint32_t sensorWidth = static_cast<std::uint32_t>(layout.sensorWidth);
  // Pixel indexes count over the full sensor, with one plane for each channel. On a 1920 by 1080
  // sensor, channel 1, row 10, column 4 is 2073600 + 19200 + 4 = 2092804. A sensor pixel thus
  // keeps its index when the region moves.
  const std::uint32_t plane = sensorWidth * static_cast<std::uint32_t>(layout.sensorHeight);
  const bool wide = layout.bytesPerSample() == 2;
  // The bars are the same on every row: their light is made once a frame.
  // (Not under a Bayer mosaic: its rows alternate between two filters.)
  const bool sameRows = scene.pattern == QorPattern::bars && !layout.bayer();
  // There each row's light is one of two, by the row's parity: both are kept.
  const bool parityRows = scene.pattern == QorPattern::bars && layout.bayer();
  // Room for three channels of b rows each. With a width of 960 and Binning 2, span is 1920 and
  // channel 2 starts at 2 * 1920 * 2 = 7680. Under a Bayer mosaic there is one channel and no
  // binning, so the first two rows serve for the two parities.
  lightRows.resize(static_cast<size_t>(span) * b * 3);
  channelRow.resize(static_cast<size_t>(layout.width));
  mended.resize(static_cast<size_t>(layout.width));
  unmended.resize(static_cast<size_t>(layout.width));
  if (layout.bayer())
    for (std::vector<float>& c : rgb) c.resize(static_cast<size_t>(span));

  for (int r = 0; r < layout.height; ++r) {
    const int y0 = layout.offsetY + r * b;
    for (int c = 0; c < channels; ++c) {
      float* rows = lightRows.data() + static_cast<size_t>(c) * span * b +
                    (parityRows ? static_cast<size_t>(y0 % 2) * span : 0);
      // Light is made for row 0 alone when all rows are the same, for rows 0 and 1 when it
      // alternates by parity, and otherwise for each row. Bayer offsets are even, so rows 0 and 1
      // fill both parity slots before a later row reads them.
      if (!(sameRows && r > 0) && !(parityRows && r > 1)) {
        for (int dy = 0; dy < b; ++dy) {
          float* light = rows + static_cast<size_t>(dy) * span;
          if (layout.bayer()) {
            // RGGB: red on even rows' even columns, blue on odd rows' odd ones.
            for (int k = 0; k < 3; ++k)
              scene.brightness(layout.sensorWidth, layout.sensorHeight, y0 + dy, layout.offsetX, span, k,
                               seconds, rgb[k].data());
            const bool evenRow = (y0 + dy) % 2 == 0;
            for (int i = 0; i < span; ++i) {
              const bool evenColumn = (layout.offsetX + i) % 2 == 0;
              light[i] = evenRow ? (evenColumn ? rgb[0][i] : rgb[1][i]) : (evenColumn ? rgb[1][i] : rgb[2][i]);
            }
          } else {
            scene.brightness(layout.sensorWidth, layout.sensorHeight, y0 + dy, layout.offsetX, span,
                             channels == 3 ? c : -1, seconds, light);
          }
          // The scaling belongs inside the branch that makes the light: a reused row has already
          // been scaled, and a second pass would multiply the illumination in again.
          for (int i = 0; i < span; ++i) light[i] *= illumination;
        }
      }
      // Four entries suffice because layoutFor allows no binning above 4.
      const float* rowPointers[4];
      for (int dy = 0; dy < b; ++dy) rowPointers[dy] = rows + static_cast<size_t>(dy) * span;
      // Colour channels have sensor pixels of their own: plane c of the keys.
      const std::uint32_t first = static_cast<std::uint32_t>(c) * plane +
                                  static_cast<std::uint32_t>(y0) * sensorWidth +
                                  static_cast<std::uint32_t>(layout.offsetX);
      const size_t rowSamples = static_cast<size_t>(layout.width) * channels;
      // Noise off, the same light on every row: the same samples, bar the
      // defects. Row 0's are made once and copied.
      const bool copied = sameRows && !model.settings().noise && channels == 1;
      if (channels == 1 && !wide) {
        std::uint8_t* row = out + r * rowSamples;
        if (!copied) {
          model.row8(keys, rowPointers, b, first, sensorWidth, layout.width, row);
        } else {
          // The row without defects stays untouched in unmended. Each output row gets a copy, and
          // mend works on that copy, because the pixel indexes it is given differ from row to row.
          if (r == 0) model.rowUnmended(keys, rowPointers, b, first, sensorWidth, layout.width, unmended.data());
          std::memcpy(row, unmended.data(), rowSamples);
          model.mend(keys, rowPointers, b, first, sensorWidth, layout.width, row);
        }
        continue;
      }
      if (copied) {
        // For two-byte samples channelRow keeps the untouched row 0 and mended is the working
        // copy. Nothing else writes channelRow in such a frame, since this branch ends before the
        // call of model.row.
        if (r == 0) model.rowUnmended(keys, rowPointers, b, first, sensorWidth, layout.width, channelRow.data());
        std::uint16_t* row = mended.data();
        std::memcpy(row, channelRow.data(), rowSamples * 2);
        model.mend(keys, rowPointers, b, first, sensorWidth, layout.width, row);
        std::memcpy(out + r * rowSamples * 2, row, rowSamples * 2);
        continue;
      }
      model.row(keys, rowPointers, b, first, sensorWidth, layout.width, channelRow.data());
      if (wide) {
        // Copied as bytes, because out is a plain byte pointer that promises no two-byte
        // alignment.
        std::memcpy(out + r * rowSamples * 2, channelRow.data(), rowSamples * 2);
      } else {
        unsigned char* row = out + r * rowSamples;
        // Each channel fills its own place in the packed pixels: channel 1 of pixel 2 goes to byte
        // 7. layoutFor holds the ADC to 8 bits for RGB8.
        for (int x = 0; x < layout.width; ++x) row[x * 3 + c] = static_cast<unsigned char>(channelRow[x]);
      }
    }
  }
}

// The framework's offset and gain of each channel, in ADU, through the
// pixel library's stage; passed over at its identity (offset 0, gain 1),
// the cameras' default. Deep samples are clamped to the ADC's top again, so
// the bits above it stay zero.
void QorSample2Acq::applyGainOffset() {
  QorCamera& cam = camera();
  const int channels = layout.channels();
  float offsets[3], gains[3];
  bool identity = true;
  for (int c = 0; c < channels; ++c) {
    offsets[c] = cam.offset(c);
    gains[c] = cam.gain(c);
    identity = identity && offsets[c] == 0.0f && gains[c] == 1.0f;
  }
  if (identity) return;
  const bool wide = layout.bytesPerSample() == 2;
  const std::size_t count = static_cast<std::size_t>(channels);
  gainStage.set(wide ? 16 : 8, channels, std::span<const float>(offsets, count),
                std::span<const float>(gains, count));
  const std::size_t rowBytes = static_cast<std::size_t>(layout.width) * count * layout.bytesPerSample();
  // The stage works in place, with the target as both source and destination.
  gainStage.apply({.to = target->data(), .from = target->data(), .rowBytes = rowBytes,
                   .count = static_cast<std::size_t>(layout.height)});
  // At 12 bits the top is 4095, so a sample the stage raised to 8000 is stored as 4095. With 16
  // bits the ADC's top is the largest value a sample can hold and there is nothing to clamp.
  if (wide && layout.adcBits < 16) {
    const std::uint16_t top = static_cast<std::uint16_t>((1u << layout.adcBits) - 1u);
    std::uint16_t sample;
    unsigned char* bytes = target->data();
    for (std::size_t i = 0; i + 1 < rowBytes * static_cast<std::size_t>(layout.height); i += 2) {
      std::memcpy(&sample, bytes + i, 2);
      if (sample > top) std::memcpy(bytes + i, &top, 2);
    }
  }
}

// The smart pointer keeps hold of the buffer after this call returns, so a static buffer is
// refused.
void QorSample2Acq::setTarget(QorBuffer<unsigned char>& buffer) {
  if (buffer.isStatic()) QOR_RAISE(QorBaseStrings().msgStaticObject);
  target = &buffer;
}

void QorSample2Acq::startGrab(QorBuffer<unsigned char>& buffer) {
  if (grabbing()) return;
  setTarget(buffer);
  {
    // Clears the mark an earlier freeze left, which would otherwise cancel the first wait of this
    // grab. Triggers already pending are kept and will be used.
    std::lock_guard<std::mutex> hold(triggers->mutex);
    triggers->frozen = false;
  }
  setGrabbing(1);
  target->setSize(camera().bufferSize());
}

// Ends frozen whether the frame succeeds or throws. If a grab is already running, startGrab is
// passed over and the frame goes to that grab's target.
void QorSample2Acq::snapFrame(QorBuffer<unsigned char>& buffer) {
  if (!grabbing()) startGrab(buffer);
  try {
    acquireFrame();
  } catch (...) {
    freeze();
    throw;
  }
  freeze();
}

void QorSample2Acq::grabFrames(QorBuffer<unsigned char>& buffer, QorObject* userData) {
  if (grabbing()) return;
  // Checked before startGrab, so a missing callback is refused without starting a grab.
  if (grabCallBack() == nullptr)
    QOR_RAISE_ARG(QorMessageId("noCallbackE", 0), QorString(CString(cameraName(camera()))));
  startGrab(buffer);
  try {
    while (grabbing()) {
      acquireFrame();
      // Read again after each frame, so a callback removed during the grab ends the loop instead
      // of being called.
      QorGrabCallBack callBack = grabCallBack();
      if (callBack == nullptr) break;
      callBack(*this, *target, userData);
    }
  } catch (QorCancelEx*) {
    freeze();
    return;
  } catch (...) {
    freeze();
    throw;
  }
  freeze();
}

void QorSample2Acq::freeze() {
  QorAcquisition::freeze();
  {
    // The flag changes under the mutex so that a waiting thread cannot test it, find it clear and
    // go to sleep just after the notification has passed.
    std::lock_guard<std::mutex> hold(triggers->mutex);
    triggers->frozen = true;
  }
  triggers->changed.notify_all();
}

QorTSmartP<QorBuffer<unsigned char>> QorSample2Acq::grabTarget() { return target; }

void QorSample2Acq::waitForTrigger() {
  // The host lets other threads into the framework while this one waits (to
  // write the trigger, or to freeze); the trigger count's own lock is never
  // held while the framework's is awaited, in either order.
  QorFrameGrabberEnv::waiting(1);
  bool taken = false;
  {
    std::unique_lock<std::mutex> hold(triggers->mutex);
    triggers->changed.wait(hold, [&] { return triggers->pending > 0 || triggers->frozen; });
    // A pending trigger wins over a freeze: it is used up and its frame is made. The wait is
    // cancelled only when no trigger is left.
    if (triggers->pending > 0) {
      --triggers->pending;
      taken = true;
    }
  }
  QorFrameGrabberEnv::waiting(0);
  // Thrown after waiting(0), so the two waiting calls stay paired on this path as well.
  if (!taken) throw &QorCancelEx::get();
}

void QorSample2Acq::acquireFrame() {
  QorCamera& cam = camera();
  // renderFrame writes a whole frame without checking the size, so the target has to be large
  // enough before anything is drawn.
  if (target == nullptr || target->size() < cam.bufferSize()) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  // Free-running at the default period of about 33333 µs, 120 ms after selection is 3.6 periods,
  // so frame 3 is made.
  const double period = periodUs();
  const bool triggered = liveChoice("TriggerMode") == 1;
  // The wait comes before the clock is read, so a triggered frame's timestamp is the moment its
  // trigger was taken and not the moment the wait began.
  if (triggered) waitForTrigger();
  // Unsigned 32-bit difference: a wrap of the tick count does no harm.
  const double elapsedUs = static_cast<double>(static_cast<DWORD>(GetTickCount() - selectedTick)) * 1000.0;
  // Free-running, the frame is the one the camera delivers at this moment: a
  // function of the clock alone, so the same moment gives the same bytes.
  // Triggered, each trigger makes the next.
  std::uint64_t frame = triggered ? nextFrame : static_cast<std::uint64_t>(elapsedUs / period);
  // A dropped frame never arrives. Free-running, the camera then still holds
  // the last one that did, as a real camera's buffer would: the counter
  // repeats, then jumps. Triggered, the next one that arrives is made. Runs of
  // drops are passed over within a bounded count, even at DropRate 1.
  for (int passed = 0; passed < 1000 && dropped(frame) && (triggered || frame > 0); ++passed)
    frame = triggered ? frame + 1 : frame - 1;

  renderFrame(frame, target->data());
  applyGainOffset();
  // Free-running, this is the frame's nominal start and not the time of the call: frame 3 at the
  // default rate is stamped 100000 µs however late it is fetched.
  const long long timestamp = triggered ? static_cast<long long>(elapsedUs)
                                        : static_cast<long long>(std::llround(static_cast<double>(frame) * period));
  // Written after the gain stage, which would otherwise alter the stamped bytes.
  if (liveChoice("Stamp") == 1) {
    // The first 12 samples of row 0 carry one byte each: the counter's four
    // and the timestamp's eight, least significant first. In RGB8 all three
    // samples of a pixel carry it.
    unsigned char facts[12];
    // Frame 300 is stored as 44, 1, 0, 0. A count beyond 32 bits keeps its low four bytes here.
    for (int i = 0; i < 4; ++i) facts[i] = static_cast<unsigned char>(frame >> (8 * i));
    for (int i = 0; i < 8; ++i) facts[4 + i] = static_cast<unsigned char>(static_cast<unsigned long long>(timestamp) >> (8 * i));
    const int perPixel = layout.channels();
    // A region narrower than 12 pixels carries as many of the bytes as it has columns.
    const int pixels = std::min(12, layout.width);
    for (int i = 0; i < pixels; ++i)
      for (int c = 0; c < perPixel; ++c) {
        unsigned char* sample = target->data() + (static_cast<size_t>(i) * perPixel + c) * layout.bytesPerSample();
        sample[0] = facts[i];
        if (layout.bytesPerSample() == 2) sample[1] = 0;
      }
  }
  setFrameFacts(static_cast<long long>(frame), timestamp);
  // Counts on from the frame actually made, so a triggered frame follows any drops that were
  // passed over, and also follows the last free-running frame if TriggerMode is switched on in
  // between.
  nextFrame = frame + 1;
}
