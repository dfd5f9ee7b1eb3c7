// The TIFF writer's internals that its tests reach.
//
//   veltrane::detail::reserveStackDirectories(false);   // then make a stack
#pragma once

namespace veltrane::detail {
// Whether stacks made from now on reserve their directories' space as pages
// are added and hold pages to the file-size limit ahead (the default). Off,
// a stack writes as on a file system that cannot reserve: a full disk is met
// only by the writes themselves, and finish() drops trailing pages until the
// directories fit. For tests of that fallback, in a process of their own.
void reserveStackDirectories(bool reserve) noexcept;
}  // namespace veltrane::detail
