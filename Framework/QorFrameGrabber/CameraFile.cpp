// Reading the camera definition file: one [[camera]] TOML table per camera.
//
//   [[camera]]
//   name = "Grey 8-bit"    # required, unique
//   color-type = 1         # required: 1 grey, 2 colour
//   storage = 1            # 1 to 3, default 1; 3 = packed
//   width = 640            # required, > 0
//   height = 480           # required, > 0
//   depth = 8              # required, 1 to 16 bits per sample
//   buffer-size = 307200   # default: width x height x bytes per pixel
//   gain = 1.0             # one number, or a list of 1 or 3
//   offset = 0.0           # likewise
//   [camera.parameters]    # declared parameters only, applied with setValue
//   Speed = 30
//
// Every refusal is "badCameraFileE" with "FILE:LINE:COLUMN: what is wrong".
// Faults of the file as a whole (it cannot be read, it defines no camera)
// point at 1:1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Qor/Acquisition.h"
#include "Qor/EditDistance.h"
#include "ProbePoint.h"
#include "Qor/Raise.h"

namespace {
QorMessageId badCameraFile() { return QorMessageId("badCameraFileE", 0); }

const char* const cameraKeys[] = {"name",  "color-type",  "storage", "width",  "height",
                                  "depth", "buffer-size", "gain",    "offset", "parameters"};

std::string quoted(std::string_view text) {
  // Appended piece by piece: "\"" + std::string(...) trips a false -Wrestrict in g++ 12.
  std::string result(1, '"');
  result.append(text).push_back('"');
  return result;
}

const char* typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "a list";
    default: return "a date or time";
  }
}

// " (did you mean "width"?)" for a near miss, else nothing.
std::string suggestion(std::string_view written, const std::vector<std::string>& known) {
  for (const std::string& candidate : known)
    if (qorEditDistance(written, candidate) <= 2) return " (did you mean " + quoted(candidate) + "?)";
  return "";
}

// toml++ keeps a table's keys sorted; faults are reported in the order the
// user reads the file.
std::vector<const toml::key*> keysInFileOrder(const toml::table& table) {
  std::vector<const toml::key*> keys;
  for (auto&& [key, value] : table) keys.push_back(&key);
  std::sort(keys.begin(), keys.end(), [](const toml::key* a, const toml::key* b) {
    const toml::source_position &pa = a->source().begin, &pb = b->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return keys;
}

// toml++ 3.3 tells whitespace from other characters with a table that is
// wrong for most code points from U+00A1 to U+FEFE: the lookup runs into
// undefined behaviour. It asks wherever whitespace may stand, inside strings
// too, so the parser is never shown such a character: every character from
// U+0080 to U+FFFF goes to it moved up by kShift, into Supplementary Private
// Use Area-A (never whitespace, and looked up correctly), and what it gives
// back is moved down again. Lines and columns stay, as both count characters.
constexpr char32_t kShift = 0xF0000;
constexpr char32_t kShiftedFirst = kShift + 0x80;
constexpr char32_t kShiftedLast = kShift + 0xFFFF;

// The code point of the well-formed UTF-8 sequence at text[i] and its length
// in bytes; length 0 where there is none.
std::pair<char32_t, size_t> decodeUtf8(std::string_view text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  if (n == 0 || text.size() - i < n) return {0, 0};
  char32_t c = lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    c = c << 6 | (next & 0x3F);
  }
  const char32_t lowest = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, n};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  const size_t n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(lead[n] | (c >> (6 * (n - 1))));
  for (size_t k = n - 1; k-- > 0;) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
}

// `text` as the parser is given it: U+0080 to U+FFFF moved up, a byte order
// mark at the start left for the parser to skip, bytes that are no UTF-8
// left for it to refuse. Empty, with `line` and `column` set, when the file
// itself holds a character of the shifted range.
std::optional<std::string> shiftedForParser(std::string_view text, size_t& line, size_t& column) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  out.append(text.substr(0, i));
  line = column = 1;
  while (i < text.size()) {
    const auto [c, length] = decodeUtf8(text, i);
    if (length == 0) {
      out += text[i++];
      ++column;
      continue;
    }
    if (c >= kShiftedFirst && c <= kShiftedLast) return std::nullopt;
    appendUtf8(out, c >= 0x80 && c <= 0xFFFF ? c + kShift : c);
    i += length;
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return out;
}

// Whether text[i] starts a "\UXXXXXXXX", as a parser message writes a
// character, of the shifted range.
bool isShiftedEscape(std::string_view text, size_t i) {
  if (text.compare(i, 2, "\\U") != 0 || text.size() - i < 10) return false;
  char32_t c = 0;
  for (size_t k = i + 2; k < i + 10; ++k) {
    const char h = text[k];
    int digit = -1;
    if (h >= '0' && h <= '9') digit = h - '0';
    if (h >= 'A' && h <= 'F') digit = h - 'A' + 10;
    if (digit < 0) return false;
    c = c << 4 | static_cast<char32_t>(digit);
  }
  return c >= kShiftedFirst && c <= kShiftedLast;
}

// What the parser gives back, moved down again: its strings and keys, and its
// messages, which write a character as "\UXXXXXXXX".
std::string shiftedBack(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [c, length] = decodeUtf8(text, i);
    if (length != 0 && c >= kShiftedFirst && c <= kShiftedLast) {
      appendUtf8(out, c - kShift);
      i += length;
    } else if (isShiftedEscape(text, i)) {
      out.append("\\u").append(text.substr(i + 6, 4));
      i += 10;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The parser recurses once for each level of tables (dotted keys and table
// headers as much as inline tables and arrays, which alone it limits), so a
// file of a.a.a... keys would overflow the stack. A camera file needs three
// levels; deeper ones are refused before the parser sees them.
constexpr size_t kMaxNesting = 64;

// Where in `text` the nesting first passes kMaxNesting, as line and column
// (columns count characters); false when it never does. Counted as the
// parser nests, outside strings and comments: a table header sets the depth
// of the statements after it, and in a statement each dot between key parts
// and each '[' and '{' opens a level; a ',' starts the next element at its
// bracket's depth. (A dot in a number counts too: the count only errs high.)
bool nestedTooDeep(std::string_view text, size_t& line, size_t& column) {
  std::vector<size_t> levels;  // the depth of each open bracket's elements
  size_t base = 0;             // the depth the last table header set
  size_t depth = 0;
  bool statementStart = true;
  bool inHeader = false;
  line = 1;
  column = 0;  // of the character last looked at
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      column = 0;
      if (levels.empty()) {
        depth = base;
        statementStart = true;
      }
      continue;
    }
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool first = statementStart;
    statementStart = false;
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      // A string in any of its four forms; the line ends inside are counted.
      const size_t quotes = text.compare(i, 3, std::string(3, c)) == 0 ? 3 : 1;
      for (i += quotes; i < text.size(); ++i) {
        if (text[i] == '\n') {
          if (quotes == 1) break;  // the parser refuses it
          ++line;
          column = 0;
          continue;
        }
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
        if (c == '"' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
          ++column;
        } else if (text.compare(i, quotes, std::string(quotes, c)) == 0) {
          i += quotes - 1;
          column += quotes - 1;
          break;
        }
      }
      if (i < text.size() && text[i] == '\n') --i;  // the line end is the loop's
    } else if (c == '.') {
      ++depth;
    } else if (c == '[' || c == '{') {
      if (first && c == '[') {
        inHeader = true;
        depth = 0;
      }
      levels.push_back(++depth);
    } else if (c == ']' || c == '}') {
      if (!levels.empty()) levels.pop_back();
      if (!levels.empty()) {
        depth = levels.back();
      } else if (inHeader) {
        if (i + 1 < text.size() && text[i + 1] == ']') continue;  // "]]" ends in one
        inHeader = false;
        base = depth;
      }
    } else if (c == ',') {
      depth = levels.empty() ? base : levels.back();
    }
    if (depth > kMaxNesting) return true;
  }
  return false;
}

class CameraFileReader {
public:
  CameraFileReader(const QorString& file, QorAcquisition& acquisition)
      : file(file), acquisition(acquisition) {}

  std::vector<QorTSmartP<QorCamera>> read();

private:
  QorString at(const toml::source_region& where, const std::string& what) const {
    return at(where.begin.line, where.begin.column, what);
  }
  QorString at(size_t line, size_t column, const std::string& what) const {
    return QorString(CString(file.string().str() + ":" + std::to_string(line) + ":" + std::to_string(column) +
                             ": " + shiftedBack(what)));
  }
  QorString atStart(const std::string& what) const { return at(1, 1, what); }

  std::string readText() const;
  void readCamera(const toml::table& table, std::vector<QorTSmartP<QorCamera>>& built);
  long long integer(const toml::table& table, const char* key, long long low, long long high,
                    long long fallback, bool required) const;
  void channels(const toml::table& table, const char* key, float values[QorCamera::channels]) const;
  void applyParameters(const toml::node& node, QorCamera& camera) const;

  const QorString& file;
  QorAcquisition& acquisition;
  // "camera "NAME": " while a camera is read.
  std::string cameraLabel;
  // The names read so far, with their lines.
  std::unordered_map<std::string, toml::source_index> names;
};

const char* notRegular(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string CameraFileReader::readText() const {
  // Opened without waiting (a FIFO would wait for a writer for ever), then
  // refused unless it is a regular file.
  const int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) QOR_RAISE_ARG(badCameraFile(), atStart(std::string("cannot open: ") + std::strerror(errno)));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    QOR_RAISE_ARG(badCameraFile(), atStart(std::string("cannot read: ") + std::strerror(error)));
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    ::close(fd);
    QOR_RAISE_ARG(badCameraFile(),
                  atStart(std::string("cannot read: ") + notRegular(status.st_mode) +
                          ", not a regular file"));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(::fdopen(fd, "rb"), std::fclose);
  if (!stream) {
    const int error = errno;
    ::close(fd);
    QOR_RAISE_ARG(badCameraFile(), atStart(std::string("cannot open: ") + std::strerror(error)));
  }
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stream.get())) > 0;) text.append(chunk, n);
  // A directory opens on this platform and fails only when read.
  if (std::ferror(stream.get()))
    QOR_RAISE_ARG(badCameraFile(), atStart(std::string("cannot read: ") + std::strerror(errno)));
  return text;
}

std::vector<QorTSmartP<QorCamera>> CameraFileReader::read() {
  const std::string text = readText();
  size_t line, column;
  const std::optional<std::string> parserText = shiftedForParser(text, line, column);
  if (!parserText)
    QOR_RAISE_ARG(badCameraFile(), at(line, column, "characters U+F0080 to U+FFFFF cannot be read"));
  if (nestedTooDeep(text, line, column))
    QOR_RAISE_ARG(badCameraFile(), at(line, column, "keys and tables nest more than " +
                                                        std::to_string(kMaxNesting) + " levels deep"));
  toml::table root;
  try {
    root = toml::parse(*parserText, std::string_view(file.string().str()));
  } catch (const toml::parse_error& fault) {
    QOR_RAISE_ARG(badCameraFile(), at(fault.source(), std::string(fault.description())));
  }

  for (const toml::key* key : keysInFileOrder(root))
    if (key->str() != "camera")
      QOR_RAISE_ARG(badCameraFile(), at(key->source(), "unknown key " + quoted(key->str()) +
                                                           suggestion(key->str(), {"camera"})));

  const toml::node* cameraNode = root.get("camera");
  if (cameraNode == nullptr)
    QOR_RAISE_ARG(badCameraFile(), atStart("no [[camera]] table: the file defines no camera"));
  const toml::array* tables = cameraNode->as_array();
  if (tables != nullptr && tables->empty())
    QOR_RAISE_ARG(badCameraFile(), at(cameraNode->source(), "the camera list is empty"));
  if (tables == nullptr || !tables->is_array_of_tables())
    QOR_RAISE_ARG(badCameraFile(),
                  at(cameraNode->source(), "camera must be written as [[camera]] tables, not as " +
                                               std::string(typeName(*cameraNode))));

  std::vector<QorTSmartP<QorCamera>> built;
  for (const toml::node& table : *tables) readCamera(*table.as_table(), built);
  return built;
}

void CameraFileReader::readCamera(const toml::table& table, std::vector<QorTSmartP<QorCamera>>& built) {
  const toml::node* nameNode = table.get("name");
  cameraLabel.clear();
  if (nameNode != nullptr && nameNode->is_string() && !nameNode->as_string()->get().empty())
    cameraLabel = "camera " + quoted(nameNode->as_string()->get()) + ": ";

  const std::vector<std::string> known(std::begin(cameraKeys), std::end(cameraKeys));
  for (const toml::key* key : keysInFileOrder(table))
    if (std::find(known.begin(), known.end(), key->str()) == known.end())
      QOR_RAISE_ARG(badCameraFile(), at(key->source(), "unknown camera key " + quoted(key->str()) +
                                                           suggestion(key->str(), known)));

  if (nameNode == nullptr) QOR_RAISE_ARG(badCameraFile(), at(table.source(), "camera without a name"));
  if (!nameNode->is_string())
    QOR_RAISE_ARG(badCameraFile(),
                  at(nameNode->source(), std::string("name must be a string, not ") + typeName(*nameNode)));
  const std::string name = shiftedBack(nameNode->as_string()->get());
  if (name.empty()) QOR_RAISE_ARG(badCameraFile(), at(nameNode->source(), "name must not be empty"));
  if (name.find('\0') != std::string::npos)
    QOR_RAISE_ARG(badCameraFile(), at(nameNode->source(), "name must not hold a NUL character"));
  if (const auto [first, added] = names.try_emplace(name, nameNode->source().begin.line); !added)
    QOR_RAISE_ARG(badCameraFile(),
                  at(nameNode->source(), "a second camera named " + quoted(name) +
                                             " (the first is at line " + std::to_string(first->second) + ")"));

  const long long colorType = integer(table, "color-type", QorCamera::grey, QorCamera::colour, 0, true);
  const long long storage = integer(table, "storage", 1, QorCamera::packed, 1, false);
  const long long width = integer(table, "width", 1, INT32_MAX, 0, true);
  const long long height = integer(table, "height", 1, INT32_MAX, 0, true);
  const long long depth = integer(table, "depth", 1, 16, 0, true);

  // width and height are below 2^31 each, so their product fits 64 bits.
  const long long pixelBytes = (depth + 7) / 8 * (colorType == QorCamera::colour ? 3 : 1);
  const long long pixels = width * height;
  if (pixels > INT32_MAX / pixelBytes)
    QOR_RAISE_ARG(badCameraFile(),
                  at(table.source(), cameraLabel + "a frame of " + std::to_string(width) + " x " +
                                         std::to_string(height) + " pixels of " + std::to_string(pixelBytes) +
                                         " bytes does not fit the framework's 32-bit size"));
  const long long frameBytes = pixels * pixelBytes;
  // A frame size below what the layout uses is the camera's own business: the
  // driver refuses such frames when it makes them.
  const long long bufferSize = integer(table, "buffer-size", 0, INT32_MAX, frameBytes, false);

  float gains[QorCamera::channels], offsets[QorCamera::channels];
  std::fill(std::begin(gains), std::end(gains), 1.0f);
  std::fill(std::begin(offsets), std::end(offsets), 0.0f);
  channels(table, "gain", gains);
  channels(table, "offset", offsets);

  // Held at once, so that a refusal below disposes of it.
  QorTSmartP<QorCamera> camera(&acquisition.getNewCamera());
  camera->setName(QorString(name.c_str()));
  camera->setKind(static_cast<QorLong>(colorType), static_cast<QorLong>(storage));
  camera->setGeometry(static_cast<QorLong>(width), static_cast<QorLong>(height), static_cast<QorLong>(depth));
  camera->setBufferSize(static_cast<QorLong>(bufferSize));
  for (QorLong k = 0; k < QorCamera::channels; ++k) {
    camera->setGain(k, gains[k]);
    camera->setOffset(k, offsets[k]);
  }
  if (const toml::node* parameters = table.get("parameters")) applyParameters(*parameters, *camera);
  built.push_back(camera);
}

long long CameraFileReader::integer(const toml::table& table, const char* key, long long low, long long high,
                                    long long fallback, bool required) const {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    if (required) QOR_RAISE_ARG(badCameraFile(), at(table.source(), cameraLabel + "no " + key + " given"));
    return fallback;
  }
  if (!node->is_integer())
    QOR_RAISE_ARG(badCameraFile(),
                  at(node->source(), cameraLabel + key + " must be an integer, not " + typeName(*node)));
  const long long value = node->as_integer()->get();
  if (value < low || value > high)
    QOR_RAISE_ARG(badCameraFile(),
                  at(node->source(), cameraLabel + key + " must be from " + std::to_string(low) + " to " +
                                         std::to_string(high) + ", not " + std::to_string(value)));
  return value;
}

void CameraFileReader::channels(const toml::table& table, const char* key,
                                float values[QorCamera::channels]) const {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  std::vector<const toml::node*> numbers;
  if (const toml::array* list = node->as_array()) {
    if (list->size() != 1 && list->size() != QorCamera::channels)
      QOR_RAISE_ARG(badCameraFile(),
                    at(node->source(),
                       cameraLabel + key + " must list 1 or 3 numbers, not " + std::to_string(list->size())));
    for (const toml::node& element : *list) numbers.push_back(&element);
  } else {
    numbers.push_back(node);
  }
  for (size_t k = 0; k < numbers.size(); ++k) {
    const toml::node& number = *numbers[k];
    if (!number.is_number())
      QOR_RAISE_ARG(badCameraFile(),
                    at(number.source(), cameraLabel + key + " must be a number, not " + typeName(number)));
    const double value = number.is_integer() ? static_cast<double>(number.as_integer()->get())
                                             : number.as_floating_point()->get();
    if (!std::isfinite(value) || std::fabs(value) > FLT_MAX)
      QOR_RAISE_ARG(badCameraFile(), at(number.source(), cameraLabel + key + " must be a finite number"));
    values[k] = static_cast<float>(value);
  }
  // One number serves every channel.
  if (numbers.size() == 1) std::fill(values, values + QorCamera::channels, values[0]);
}

void CameraFileReader::applyParameters(const toml::node& node, QorCamera& camera) const {
  const toml::table* parameters = node.as_table();
  if (parameters == nullptr)
    QOR_RAISE_ARG(badCameraFile(),
                  at(node.source(), cameraLabel + "parameters must be a table, not " + typeName(node)));
  std::vector<std::string> declared;
  for (QorLong i = 0; i < camera.paramCount(); ++i) declared.push_back(camera.param(i).name().string().str());

  for (const toml::key* key : keysInFileOrder(*parameters)) {
    const std::string keyName = shiftedBack(key->str());
    if (std::find(declared.begin(), declared.end(), keyName) == declared.end()) {
      std::string list;
      for (const std::string& name : declared) list += (list.empty() ? "" : ", ") + name;
      QOR_RAISE_ARG(badCameraFile(),
                    at(key->source(), cameraLabel + "the driver declares no parameter " + quoted(key->str()) +
                                          suggestion(keyName, declared) + "; it declares " +
                                          (list.empty() ? "none" : list)));
    }
    const toml::node& value = *parameters->get(key->str());
    std::string text;
    if (value.is_integer())
      text = std::to_string(value.as_integer()->get());
    else if (value.is_string())
      text = shiftedBack(value.as_string()->get());
    else
      QOR_RAISE_ARG(badCameraFile(),
                    at(value.source(), cameraLabel + "parameter " + quoted(key->str()) +
                                           " must be an integer or a string, not " + typeName(value)));
    if (text.find('\0') != std::string::npos)
      QOR_RAISE_ARG(badCameraFile(), at(value.source(), cameraLabel + "parameter " + quoted(key->str()) +
                                                            " must not hold a NUL character"));
    QorParam& param = camera.getParam(QorString(keyName.c_str()));
    try {
      param.setValue(QorString(text.c_str()));
    } catch (QorException* refused) {
      const std::string why = refused->message().str();
      delete refused;
      QOR_RAISE_ARG(badCameraFile(), at(value.source(), cameraLabel + why));
    }
  }
}
}  // namespace

void QorAcquisition::make(const QorString& cameraFile) {
  QOR_PROBE("make", cameraFile);
  // Built apart and swapped in whole: a refused file leaves every camera as it was.
  std::vector<QorTSmartP<QorCamera>> built = CameraFileReader(cameraFile, *this).read();
  cameras.swap(built);
  current = nullptr;
  currentHold = static_cast<QorCamera*>(nullptr);
}
