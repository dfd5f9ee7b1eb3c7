// Shared by the fuzz targets: reading typed fields from an input, checking
// what an outcome must satisfy, and a temporary directory for targets that
// read files.
//
//   FuzzInput input(data, size);
//   QorLong version = input.take<std::int32_t>();    // 0 once the input is used up
//   fuzzRequire(buffer.size() == 3, "a refused load changed the buffer");
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <type_traits>

#include "Qor/Exception.h"

// A broken promise is a finding like a crash: libFuzzer keeps the input.
inline void fuzzRequire(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Takes the exception over (frees it) and returns its key after checking that
// it is one of `allowed`: a refusal with any other key is a finding too.
inline std::string takeRefusal(QorException* e, std::initializer_list<const char*> allowed) {
  std::string key = e->key();
  std::string text = e->message().str();
  delete e;
  for (const char* k : allowed)
    if (key == k) return key;
  std::fprintf(stderr, "unexpected refusal %s: %s\n", key.c_str(), text.c_str());
  std::abort();
}

// Fields in the order a target reads them; past the end every field reads 0,
// so that every input, however short, is a valid one.
class FuzzInput {
public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : next(data), left(size) {}

  template <class T>
  T take() {
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char bytes[sizeof(T)] = {};
    const std::size_t n = left < sizeof(T) ? left : sizeof(T);
    std::memcpy(bytes, next, n);
    next += n;
    left -= n;
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  const std::uint8_t* rest() const { return next; }
  std::size_t restSize() const { return left; }

private:
  const std::uint8_t* next;
  std::size_t left;
};

// A directory of the process's own under the system's temporary directory,
// removed at exit (not after a crash, which leaves it for a look).
class FuzzDirectory {
public:
  FuzzDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~FuzzDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  FuzzDirectory(const FuzzDirectory&) = delete;
  FuzzDirectory& operator=(const FuzzDirectory&) = delete;

  std::filesystem::path path;
};

inline const std::filesystem::path& fuzzDirectory() {
  static const FuzzDirectory directory;
  return directory.path;
}

inline void writeFuzzFile(const std::filesystem::path& file, const void* bytes, std::size_t count) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  fuzzRequire(out != nullptr, "cannot write into the fuzz directory");
  fuzzRequire(std::fwrite(bytes, 1, count, out) == count, "cannot write into the fuzz directory");
  fuzzRequire(std::fclose(out) == 0, "cannot write into the fuzz directory");
}
