// The vector path of the sensor model: this file alone is built for AVX2,
// and is entered only where the processor has it.
#define QOR_SENSOR_KERNEL
#include "SensorKernel.h"

void qorSensorRowAvx2(const QorSensorModel::Constants& k, const QorFrameKeys& keys,
                      const float* const* lightRows, int b, std::uint32_t first,
                      std::uint32_t sensorWidth, int count, std::uint16_t* out) {
  rowVectorOf(k, keys, lightRows, b, first, sensorWidth, count, out);
}

void qorSensorRowAvx2(const QorSensorModel::Constants& k, const QorFrameKeys& keys,
                      const float* const* lightRows, int b, std::uint32_t first,
                      std::uint32_t sensorWidth, int count, std::uint8_t* out) {
  rowVectorOf(k, keys, lightRows, b, first, sensorWidth, count, out);
}
