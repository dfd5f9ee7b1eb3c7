// The framework's integer types. The framework's `long` is the original
// platform's: 32 bits wide on every machine. Every count, size, index and bound
// of the framework is a QorLong.
#pragma once

#include <cstdint>

typedef std::int32_t QorLong;
typedef std::uint32_t QorULong;
