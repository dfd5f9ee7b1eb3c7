// The framework's archive: a CArchive together with the version of the layout
// it holds, through which framework objects write and read themselves.
//
//   CArchive bytes;                            // stores into memory
//   QorArchive archive(bytes);                 // current version
//   archive << bounds;                         // bounds.serialize(archive)
//   QorLong n = 3;
//   archive << n;                              // 03 00 00 00
//
// The operators forward to the CArchive, so its refusals pass through: reading
// past the end raises "endOfArchiveE". The version is consulted by readers
// only; every writer uses the current layout.
#pragma once

#include <cstdint>
#include <type_traits>

#include "Platform/Archive.h"
#include "Platform/Export.h"
#include "Qor/Object.h"
#include "Qor/Types.h"

// The framework's `long` and `int` are one 32-bit type on this platform: one
// operator serves both and encodes them alike.
static_assert(std::is_same_v<QorLong, int> && sizeof(float) == 4 && sizeof(double) == 8,
              "archive operators assume 32-bit int and long, IEEE float and double");

class QOR_API QorArchive {
public:
  // The layout version this framework writes. Vectors read from archives of
  // version 220 and earlier use the older one-dimensional layout.
  static constexpr QorLong currentVersion = 300;

  // Carries `archive`, which must outlive it, in the layout of `version`
  // (an older one when reading an older archive).
  explicit QorArchive(CArchive& archive, QorLong version = currentVersion)
      : carried(archive), versionNumber(version) {}

  // The archive carried and the layout version.
  CArchive& cArchive() const { return carried; }
  QorLong version() const { return versionNumber; }
  // 1 when this archive's layout is newer than `version`.
  int laterThan(QorLong version) const { return versionNumber > version ? 1 : 0; }

  // Refuses, with "endOfArchiveE", to go on loading something that needs
  // `bytes` more bytes than a loading archive is known to hold. Readers call it
  // with the size of what a count promises before they allocate for it, so that
  // a damaged or crafted count cannot make them allocate what is not there.
  // Does nothing for a storing archive or when the remainder is unknown.
  void checkAvailable(std::uint64_t bytes) const;

  // One value written, as CArchive writes it.
  QorArchive& operator<<(const QorLong& value) {
    carried << value;
    return *this;
  }
  QorArchive& operator<<(const float& value) {
    carried << value;
    return *this;
  }
  QorArchive& operator<<(const double& value) {
    carried << value;
    return *this;
  }
  // Writes or reads `object`, as the archive stores or loads: its serialize.
  QorArchive& operator<<(QorObject& object) {
    object.serialize(*this);
    return *this;
  }

  // One value read, as CArchive reads it.
  QorArchive& operator>>(QorLong& value) {
    carried >> value;
    return *this;
  }
  QorArchive& operator>>(float& value) {
    carried >> value;
    return *this;
  }
  QorArchive& operator>>(double& value) {
    carried >> value;
    return *this;
  }

private:
  CArchive& carried;
  QorLong versionNumber;
};
