// Loading serializable buffers and vectors from archive bytes that come from
// the input, once from memory and once through a pipe (an archive that cannot
// know how many bytes remain). A load either succeeds, and storing the result
// gives back the bytes it consumed, or is refused with one of the keys the
// containers document, leaving the container as their contracts promise; the
// pipe gives the same outcome as memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "Qor/Archive.h"
#include "Qor/Buffer.h"
#include "Qor/Vector.h"

namespace archivefuzz {

// A container's storage as bytes, so that NaNs compare by their bits.
template <class T>
std::vector<unsigned char> storageBytes(const QorBuffer<T>& buffer) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(buffer.size()) * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), buffer.data(), bytes.size());
  return bytes;
}

inline std::vector<QorLong> values(const QorBuffer<QorLong>& buffer) {
  std::vector<QorLong> out;
  for (QorLong i = 0; i < buffer.size(); ++i) out.push_back(buffer[i]);
  return out;
}

inline std::vector<unsigned char> stored(QorObject& object) {
  CArchive bytes;
  QorArchive archive(bytes);
  archive << object;
  return bytes.GetBytes();
}

inline std::size_t consumed(const CArchive& bytes, std::size_t size) {
  return size - static_cast<std::size_t>(*bytes.GetRemaining());
}

// The input's bytes written into a pipe by a thread of its own, read through
// the pipe's read end as a file archive.
class PipeFeed {
public:
  PipeFeed(const std::uint8_t* data, std::size_t size) {
    // A load that stops early closes the read end; the writer then sees EPIPE.
    static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;
    int ends[2];
    fuzzRequire(pipe(ends) == 0, "cannot make a pipe");
    readEnd = ends[0];
    const int writeEnd = ends[1];
    writer = std::thread([data, size, writeEnd] {
      for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(writeEnd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(writeEnd);
    });
    bytes = std::make_unique<CArchive>(("/dev/fd/" + std::to_string(readEnd)).c_str(), CArchive::load);
    fuzzRequire(!bytes->GetRemaining(), "a pipe archive claims to know its remainder");
  }
  ~PipeFeed() {
    bytes.reset();
    close(readEnd);
    writer.join();
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  std::unique_ptr<CArchive> bytes;

private:
  int readEnd;
  std::thread writer;
};

template <class T>
void prepareBuffer(QorSerialBuffer<T>& buffer) {
  buffer.setSize(3);
  for (QorLong i = 0; i < 3; ++i) buffer[i] = static_cast<T>(i + 1);
}

// Loads `buffer` from `archive`; returns the refusal's key, "" for success.
template <class T>
std::string loadBufferFrom(QorSerialBuffer<T>& buffer, QorArchive& archive) {
  // The former shape and contents every refusal must leave.
  const std::vector<unsigned char> before = storageBytes(buffer);
  try {
    buffer.serialize(archive);
  } catch (QorException* e) {
    const std::string key = takeRefusal(e, {"negativeSizeE", "endOfArchiveE"});
    fuzzRequire(buffer.size() == 3 && storageBytes(buffer) == before,
                "a refused buffer load changed the buffer");
    return key;
  }
  return "";
}

template <class T>
void loadBuffer(const std::uint8_t* data, std::size_t size) {
  QorSerialBuffer<T> buffer;
  prepareBuffer(buffer);
  CArchive bytes(data, size);
  QorArchive archive(bytes);
  const std::string key = loadBufferFrom(buffer, archive);
  if (key.empty()) {
    const std::size_t used = consumed(bytes, size);
    fuzzRequire(used == 4 + static_cast<std::size_t>(buffer.size()) * sizeof(T),
                "a buffer load consumed other than its count and elements");
    fuzzRequire(stored(buffer) == std::vector<unsigned char>(data, data + used),
                "a loaded buffer does not store as the bytes it was read from");
  }

  QorSerialBuffer<T> streamed;
  prepareBuffer(streamed);
  PipeFeed feed(data, size);
  QorArchive streamArchive(*feed.bytes);
  fuzzRequire(loadBufferFrom(streamed, streamArchive) == key,
              "a buffer load through a pipe ended otherwise than from memory");
  fuzzRequire(streamed.size() == buffer.size() && storageBytes(streamed) == storageBytes(buffer),
              "a buffer loaded through a pipe differs from one loaded from memory");
}

struct Shape {
  std::vector<QorLong> lower, extents;
  std::vector<std::int64_t> upper;
  std::vector<unsigned char> storage;
  bool operator==(const Shape&) const = default;
};

template <class T>
Shape shapeOf(const QorSerialVector<T>& vector) {
  Shape shape;
  shape.lower = values(vector.lowerBounds());
  shape.extents = values(vector.extents());
  for (std::size_t d = 0; d < shape.lower.size() && d < shape.extents.size(); ++d)
    shape.upper.push_back(std::int64_t(shape.lower[d]) + shape.extents[d]);
  shape.storage = storageBytes(vector);
  return shape;
}

// Indices around the first dimension's range either reach a stored element or
// are refused; a vector left half-shaped by a refusal stores or is refused.
template <class T>
void touch(QorSerialVector<T>& vector) {
  fuzzRequire(vector.lowerBounds().size() > 0 && vector.extents().size() > 0,
              "a vector was left without dimensions");
  const std::int64_t lo = vector.lowerBounds()[0];
  const std::int64_t hi = lo + vector.extents()[0];
  const std::int64_t probes[] = {lo - 1, lo, lo + 1, hi - 2, hi - 1, hi};
  for (std::int64_t i : probes) {
    if (i < INT32_MIN || i > INT32_MAX) continue;
    try {
      volatile T element = vector[static_cast<QorLong>(i)];
      (void)element;
    } catch (QorException* e) {
      takeRefusal(e, {"indexOutOfRangeE"});
    }
  }
  try {
    stored(vector);
  } catch (QorException* e) {
    takeRefusal(e, {"indexOutOfRangeE"});
  }
}

template <class T>
void prepareVector(QorSerialVector<T>& vector) {
  vector.setSize(3, 6);
  for (QorLong i = 3; i < 6; ++i) vector[i] = static_cast<T>(i);
}

// Loads `vector` from `archive`; returns the refusal's key, "" for success.
template <class T>
std::string loadVectorFrom(QorSerialVector<T>& vector, QorArchive& archive) {
  const Shape before = shapeOf(vector);
  try {
    vector.serialize(archive);
  } catch (QorException* e) {
    const std::string key = takeRefusal(e, {"negativeSizeE", "endOfArchiveE", "indexOutOfRangeE"});
    // A negative count leaves the bounds read; everything else leaves all.
    if (key == "negativeSizeE")
      fuzzRequire(storageBytes(vector) == before.storage,
                  "a refused vector load changed the storage");
    else
      fuzzRequire(shapeOf(vector) == before, "a refused vector load changed the vector");
    touch(vector);
    return key;
  }
  return "";
}

// The input: the archive's version as a 32-bit long, then the archive's bytes.
template <class T>
void loadVector(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const QorLong version = input.take<std::int32_t>();
  data = input.rest();
  size = input.restSize();

  QorSerialVector<T> vector;
  prepareVector(vector);
  CArchive bytes(data, size);
  QorArchive archive(bytes, version);
  const std::string key = loadVectorFrom(vector, archive);

  QorSerialVector<T> streamed;
  prepareVector(streamed);
  {
    PipeFeed feed(data, size);
    QorArchive streamArchive(*feed.bytes, version);
    fuzzRequire(loadVectorFrom(streamed, streamArchive) == key,
                "a vector load through a pipe ended otherwise than from memory");
  }
  fuzzRequire(shapeOf(streamed) == shapeOf(vector),
              "a vector loaded through a pipe differs from one loaded from memory");
  if (!key.empty()) return;

  const std::size_t used = consumed(bytes, size);
  const std::vector<unsigned char> read(data, data + used);
  std::vector<unsigned char> expected = read;
  if (!archive.laterThan(220)) {
    // The older layout is written in the current one: a bound count of 1 before lo and hi.
    fuzzRequire(used >= 8, "an older-layout load consumed less than its range");
    const unsigned char one[4] = {1, 0, 0, 0};
    expected.assign(one, one + 4);
    expected.insert(expected.end(), read.begin(), read.begin() + 4);
    expected.insert(expected.end(), one, one + 4);
    expected.insert(expected.end(), read.begin() + 4, read.end());
  }
  const std::vector<unsigned char> written = stored(vector);
  fuzzRequire(written == expected, "a loaded vector does not store as the bytes it was read from");

  // What was stored reads back as the same vector.
  QorSerialVector<T> again;
  CArchive back(written.data(), written.size());
  QorArchive backArchive(back);
  again.serialize(backArchive);
  fuzzRequire(*back.GetRemaining() == 0, "a stored vector reads back from fewer bytes");
  fuzzRequire(shapeOf(again) == shapeOf(vector), "a stored vector reads back as another vector");
  touch(vector);
}

}  // namespace archivefuzz
