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
#include "Qor/Raise.h"

namespace {
std::string cameraName(QorCamera& camera) { return camera.name().string().str(); }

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
double number(QorCamera& camera, const char* name) { return declared<QorNumberParam>(camera, name).number(); }
std::string choice(QorCamera& camera, const char* name) {
  return declared<QorChoiceParam>(camera, name).value().string().str();
}

[[noreturn]] void refuseValue(QorCamera& camera, const std::string& what, const char* file, QorLong line) {
  qorRaise(QorMessageId("badParamValueE", 0),
           QorString(CString(what + " (camera \"" + cameraName(camera) + "\")")), file, line);
}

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

QorPattern patternOf(const std::string& name) {
  if (name == "checker") return QorPattern::checker;
  if (name == "ramp") return QorPattern::ramp;
  if (name == "spot") return QorPattern::spot;
  if (name == "image") return QorPattern::image;
  return QorPattern::bars;
}

// The raw image scene: root's Images/ first, then the name itself; only a
// regular file counts.
std::vector<float> readRawImage(QorCamera& camera, const std::string& name, int width, int height,
                                int channels) {
  const std::string places[] = {QorBaseEnv::veltranePath().string().str() + "/Images/" + name, name};
  for (const std::string& path : places) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      continue;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(width) * height * channels, 0);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    std::vector<float> image(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) image[i] = bytes[i] / 255.0f;
    return image;
  }
  QOR_RAISE_ARG(QorMessageId("fileNotFoundE", 0),
                QorString(CString(name + " (camera \"" + cameraName(camera) + "\")")));
}

// The frame period in microseconds.
double periodUs(QorCamera& camera) {
  const double byRate = 1e6 / number(camera, "AcquisitionFrameRate");
  const double byTiming = static_cast<double>(integer(camera, "ExposureTime")) + integer(camera, "ReadoutTime");
  return std::max(byRate, byTiming);
}
}  // namespace

QorSample2Acq::QorSample2Acq(const QorString& cameraFile) : triggers(std::make_shared<QorTriggerCount>()) {
  initAcquisition();
  QorAcquisition::make(cameraFile);
}

QorSample2Acq::QorSample2Acq() : triggers(std::make_shared<QorTriggerCount>()) { initAcquisition(); }

QorSample2Acq::~QorSample2Acq() = default;

void QorSample2Acq::initAcquisition() {
  setAcqCap(3);
  QorParam* params[] = {
      new QorChoiceParam("Pattern", "bars", {"bars", "checker", "ramp", "spot", "image"}),
      new QorStringParam(QorString("File"), QorString("")),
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

void QorSample2Acq::setCamera(QorCamera& camera) {
  const std::string name = cameraName(camera);
  auto known = sensors.find(name);
  Sensor sensor = known != sensors.end() ? known->second : Sensor{camera.size(0), camera.size(1)};

  QorSceneLayout next;
  next.format = formatOf(choice(camera, "PixelFormat"));
  next.sensorWidth = sensor.width;
  next.sensorHeight = sensor.height;
  const QorLong adcBits = integer(camera, "AdcBits");
  const int carried = formatBits(next.format);
  if (adcBits != 0 && adcBits != carried && !(next.format == QorPixelFormat::mono16 && adcBits >= 8))
    refuseValue(camera,
                "AdcBits = " + std::to_string(adcBits) + ": " + choice(camera, "PixelFormat") +
                    " carries " + std::to_string(carried) + " bits (Mono16 any of 8 to 16)",
                __FILE__, __LINE__);
  next.adcBits = adcBits != 0 ? static_cast<int>(adcBits) : carried;
  const QorLong binning = integer(camera, "Binning");
  if (binning == 3) refuseValue(camera, "Binning = 3: 1, 2 or 4", __FILE__, __LINE__);
  next.binning = static_cast<int>(binning);
  next.offsetX = static_cast<int>(integer(camera, "OffsetX"));
  next.offsetY = static_cast<int>(integer(camera, "OffsetY"));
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
  next.width = static_cast<int>(spanX / binning);
  next.height = static_cast<int>(spanY / binning);
  if (next.bayer() && (next.offsetX % 2 != 0 || next.offsetY % 2 != 0 || binning != 1))
    QOR_RAISE_ARG(QorMessageId("badRegionE", 0),
                  QorString(CString(region + ": a Bayer format needs even offsets and no binning (camera \"" +
                                    name + "\")")));

  QorScene nextScene;
  nextScene.pattern = patternOf(choice(camera, "Pattern"));
  if (nextScene.pattern == QorPattern::image) {
    nextScene.imageChannels = next.colourScene() ? 3 : 1;
    nextScene.image = readRawImage(camera, declared<QorStringParam>(camera, "File").value().string().str(),
                                   next.sensorWidth, next.sensorHeight, nextScene.imageChannels);
  }

  const bool packed = next.format == QorPixelFormat::rgb8;
  const QorLong depth = next.bytesPerSample() * 8;
  camera.setKind(packed ? QorCamera::colour : QorCamera::grey, packed ? QorCamera::packed : 1);
  camera.setGeometry(next.width, next.height, depth);
  camera.setBufferSize(static_cast<QorLong>(next.frameBytes()));
  camera.setColorFilter(QorString(next.bayer() ? "RGGB" : ""));
  camera.setSignificantBits(next.adcBits);

  sensors[name] = sensor;
  layout = next;
  scene = std::move(nextScene);
  QorAcquisition::setCamera(camera);
  clearFrameFacts();
  nextFrame = 0;
  anyFrame = false;
  selectedTick = GetTickCount();
  {
    std::lock_guard<std::mutex> hold(triggers->mutex);
    triggers->pending = 0;
  }
}

const QorSensorModel& QorSample2Acq::currentModel() {
  QorCamera& cam = camera();
  QorSensorSettings s;
  s.seed = static_cast<std::uint32_t>(integer(cam, "Seed"));
  s.exposureUs = static_cast<double>(integer(cam, "ExposureTime"));
  s.quantumEfficiency = integer(cam, "QuantumEfficiency") / 100.0;
  s.darkCurrent = number(cam, "DarkCurrent");
  s.readNoise = number(cam, "ReadNoise");
  s.fullWell = static_cast<double>(integer(cam, "FullWell"));
  s.adcBits = layout.adcBits;
  const double maxAdu = std::ldexp(1.0, layout.adcBits) - 1.0;
  // At 0 dB the full well spans the ADC's range; each 20 dB is ten times
  // fewer electrons an ADU.
  s.ePerAdu = s.fullWell / maxAdu / std::pow(10.0, number(cam, "Gain") / 20.0);
  const QorLong black = integer(cam, "BlackLevel");
  if (black > maxAdu)
    refuseValue(cam, "BlackLevel = " + std::to_string(black) + ": above " +
                         std::to_string(static_cast<long>(maxAdu)) + ", the ADC's top",
                __FILE__, __LINE__);
  s.blackLevel = static_cast<std::uint32_t>(black);
  s.noise = choice(cam, "Noise") == "on";
  s.defectsPerMillion = static_cast<std::uint32_t>(integer(cam, "Defects"));
  s.pixelCount = static_cast<std::uint32_t>(layout.sensorWidth) * static_cast<std::uint32_t>(layout.sensorHeight) *
                 static_cast<std::uint32_t>(layout.channels());
  if (!model || !(model->settings() == s)) model = std::make_unique<QorSensorModel>(s);
  return *model;
}

bool QorSample2Acq::dropped(std::uint64_t frame) {
  const double rate = number(camera(), "DropRate");
  if (rate <= 0.0) return false;
  const std::uint32_t draw = QorSensorMath::deriveKey(static_cast<std::uint64_t>(integer(camera(), "Seed")),
                                                      frame, 0x64726f70u);
  return draw < rate * 4294967296.0;
}

void QorSample2Acq::renderFrame(std::uint64_t frame, unsigned char* out) {
  QorCamera& cam = camera();
  const QorSensorModel& model = currentModel();
  const QorFrameKeys keys = model.keysFor(frame);
  scene.speed = static_cast<double>(integer(cam, "Speed"));
  const double seconds = static_cast<double>(frame) * periodUs(cam) * 1e-6;
  const float illumination = static_cast<float>(integer(cam, "Illumination"));
  const int b = layout.binning;
  const int span = layout.width * b;
  const int channels = layout.channels();
  const std::uint32_t sensorWidth = static_cast<std::uint32_t>(layout.sensorWidth);
  const std::uint32_t plane = sensorWidth * static_cast<std::uint32_t>(layout.sensorHeight);
  const bool wide = layout.bytesPerSample() == 2;
  // The bars are the same on every row: their light is made once a frame.
  const bool sameRows = scene.pattern == QorPattern::bars;
  lightRows.resize(static_cast<size_t>(span) * b * 3);
  channelRow.resize(static_cast<size_t>(layout.width));
  std::vector<float> rgb[3];
  if (layout.bayer())
    for (std::vector<float>& c : rgb) c.resize(static_cast<size_t>(span));

  for (int r = 0; r < layout.height; ++r) {
    const int y0 = layout.offsetY + r * b;
    for (int c = 0; c < channels; ++c) {
      float* rows = lightRows.data() + static_cast<size_t>(c) * span * b;
      if (!(sameRows && r > 0)) {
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
          for (int i = 0; i < span; ++i) light[i] *= illumination;
        }
      }
      const float* rowPointers[4];
      for (int dy = 0; dy < b; ++dy) rowPointers[dy] = rows + static_cast<size_t>(dy) * span;
      // Colour channels have sensor pixels of their own: plane c of the keys.
      const std::uint32_t first = static_cast<std::uint32_t>(c) * plane +
                                  static_cast<std::uint32_t>(y0) * sensorWidth +
                                  static_cast<std::uint32_t>(layout.offsetX);
      const size_t rowSamples = static_cast<size_t>(layout.width) * channels;
      if (channels == 1 && !wide) {
        model.row8(keys, rowPointers, b, first, sensorWidth, layout.width, out + r * rowSamples);
        continue;
      }
      model.row(keys, rowPointers, b, first, sensorWidth, layout.width, channelRow.data());
      if (wide) {
        std::memcpy(out + r * rowSamples * 2, channelRow.data(), rowSamples * 2);
      } else {
        unsigned char* row = out + r * rowSamples;
        for (int x = 0; x < layout.width; ++x) row[x * 3 + c] = static_cast<unsigned char>(channelRow[x]);
      }
    }
  }
}

void QorSample2Acq::setTarget(QorBuffer<unsigned char>& buffer) {
  if (buffer.isStatic()) QOR_RAISE(QorBaseStrings().msgStaticObject);
  target = &buffer;
}

void QorSample2Acq::startGrab(QorBuffer<unsigned char>& buffer) {
  if (grabbing()) return;
  setTarget(buffer);
  {
    std::lock_guard<std::mutex> hold(triggers->mutex);
    triggers->frozen = false;
  }
  setGrabbing(1);
  target->setSize(camera().bufferSize());
}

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
  if (grabCallBack() == nullptr)
    QOR_RAISE_ARG(QorMessageId("noCallbackE", 0), QorString(CString(cameraName(camera()))));
  startGrab(buffer);
  try {
    while (grabbing()) {
      acquireFrame();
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
    std::lock_guard<std::mutex> hold(triggers->mutex);
    triggers->frozen = true;
  }
  triggers->changed.notify_all();
}

QorTSmartP<QorBuffer<unsigned char>> QorSample2Acq::grabTarget() { return target; }

void QorSample2Acq::waitForTrigger() {
  std::unique_lock<std::mutex> hold(triggers->mutex);
  triggers->changed.wait(hold, [&] { return triggers->pending > 0 || triggers->frozen; });
  if (triggers->pending == 0) throw &QorCancelEx::get();
  --triggers->pending;
}

void QorSample2Acq::acquireFrame() {
  QorCamera& cam = camera();
  if (target == nullptr || target->size() < cam.bufferSize()) QOR_RAISE(QorBaseStrings().msgIndexOutOfRange);
  const double period = periodUs(cam);
  const bool triggered = choice(cam, "TriggerMode") == "On";
  if (triggered) waitForTrigger();
  // Unsigned 32-bit difference: a wrap of the tick count does no harm.
  const double elapsedUs = static_cast<double>(static_cast<DWORD>(GetTickCount() - selectedTick)) * 1000.0;
  std::uint64_t frame = nextFrame;
  if (!triggered) {
    const std::uint64_t reached = static_cast<std::uint64_t>(elapsedUs / period);
    frame = anyFrame ? std::max(nextFrame, reached) : reached;
  }
  // A run of dropped frames ends within a bounded count, even at DropRate 1.
  for (int passed = 0; passed < 1000 && dropped(frame); ++passed) ++frame;

  renderFrame(frame, target->data());
  const long long timestamp = triggered ? static_cast<long long>(elapsedUs)
                                        : static_cast<long long>(std::llround(static_cast<double>(frame) * period));
  if (choice(cam, "Stamp") == "on") {
    // The first 12 samples of row 0 carry one byte each: the counter's four
    // and the timestamp's eight, least significant first. In RGB8 all three
    // samples of a pixel carry it.
    unsigned char facts[12];
    for (int i = 0; i < 4; ++i) facts[i] = static_cast<unsigned char>(frame >> (8 * i));
    for (int i = 0; i < 8; ++i) facts[4 + i] = static_cast<unsigned char>(static_cast<unsigned long long>(timestamp) >> (8 * i));
    const int perPixel = layout.channels();
    const int pixels = std::min(12, layout.width);
    for (int i = 0; i < pixels; ++i)
      for (int c = 0; c < perPixel; ++c) {
        unsigned char* sample = target->data() + (static_cast<size_t>(i) * perPixel + c) * layout.bytesPerSample();
        sample[0] = facts[i];
        if (layout.bytesPerSample() == 2) sample[1] = 0;
      }
  }
  setFrameFacts(static_cast<long long>(frame), timestamp);
  nextFrame = frame + 1;
  anyFrame = true;
}
