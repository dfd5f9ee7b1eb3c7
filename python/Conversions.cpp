/*
 * Checks Python arguments and converts them to C++ values, and turns the library's JSON and errors
 * into Python objects. The converters test the type first and raise TypeError through wrongType,
 * then test the range and raise ValueError, so that a bad argument stops before it reaches the
 * library. isNumber decides whether a value counts as a real number and realNumber then converts
 * it. The exception class is shared state: makeErrorType creates it and setPythonError uses it, so
 * the former has to run first. The code handles Python objects throughout and needs the GIL held.
 */
#include "Conversions.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace veltrane::python {
namespace {
std::string typeName(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

// Being noreturn, it lets callers go straight on after a failed type check without an else branch.
[[noreturn]] void wrongType(const std::string& what, const char* expected, py::handle value) {
  throw py::type_error(what + " takes " + expected + ", not " + typeName(value));
}

// An integer to Python (int, NumPy's integer types; a bool is not a number
// here) as a long long; ValueError when it does not fit.
long long wholeNumber(py::handle value, const std::string& what, const char* expected) {
  // A bool is an int to Python and would pass PyIndex_Check, so it is refused by name. A float has
  // no __index__, so 2.0 is a TypeError and not silently cut to 2.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) wrongType(what, expected, value);
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  // A value too large for a long long gives -1 with `overflow` set and no Python exception, so the
  // flag is what tells it from a real -1.
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0)
    throw py::value_error(what + " is out of range: " + std::string(py::str(value)));
  return number;
}

// A real number to Python: int, float, NumPy's; not bool, str or complex.
bool isNumber(py::handle value) {
  PyObject* object = value.ptr();
  // A bool would pass the tests below as a kind of int, so the refusals come first.
  if (PyBool_Check(object) || PyUnicode_Check(object) || PyBytes_Check(object) ||
      PyComplex_Check(object))
    return false;
  // A type without number methods has a null table, hence the null test further down. nb_float is
  // what lets in types such as numpy.float32, which is neither a Python float nor an integer.
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  return PyFloat_Check(object) || PyIndex_Check(object) ||
         (number != nullptr && number->nb_float != nullptr);
}

double realNumber(py::handle value) {
  // Does what float(value) does, so an int too large for a double raises Python's own
  // OverflowError, passed on as it is.
  const py::object real = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
  if (!real) throw py::error_already_set();
  return PyFloat_AsDouble(real.ptr());
}

// The camera's float value as the double that prints as the float's
// shortest form.
double plainFloat(double value) {
  const float single = static_cast<float>(value);
  // A double that is not exactly some float's value is returned unchanged. The float nearest 0.1
  // widens to 0.10000000149011612, passes this test, is written as "0.1" and comes back as the
  // double 0.1.
  if (!std::isfinite(value) || static_cast<double>(single) != value) return value;
  // to_chars writes the shortest text that reads back as the same float, but no terminator. One
  // byte is held back for the zero that strtod needs.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text - 1, single);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

// Messages name files, whose names need not be UTF-8.
py::str messageText(const std::string& text) {
  // "replace" puts U+FFFD for each undecodable part, so that reporting an error does not fail with
  // a UnicodeDecodeError of its own.
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

PyObject* errorType = nullptr;  // one reference kept for the process's life

// For messages only: %g keeps six significant digits, so the text can differ slightly from the
// value compared.
std::string shortNumber(double value) {
  char written[32];
  std::snprintf(written, sizeof written, "%g", value);
  return written;
}
}  // namespace

// The slots start as null handles, and null is what given() takes for "not passed". A None passed
// by the caller is a value like another and fills its slot.
Arguments::Arguments(std::string function, std::initializer_list<const char*> names,
                     const py::args& args, const py::kwargs& kwargs)
    : function(std::move(function)), names(names), values(names.size()) {
  const size_t positional = args.size();
  // Checked before the copy below, which would otherwise write past the slots. Messages read
  // this->function because the parameter of the same name has been moved from.
  if (positional > values.size())
    throw py::type_error(this->function + "() takes at most " + std::to_string(values.size()) +
                         " argument" + (values.size() == 1 ? "" : "s") + " (" +
                         std::to_string(positional) + " given)");
  for (size_t k = 0; k < positional; ++k) values[k] = args[k];
  for (auto [key, value] : kwargs) {
    const std::string name = py::str(key);
    size_t k = 0;
    while (k < values.size() && name != this->names[k]) ++k;
    if (k == values.size())
      throw py::type_error(this->function + "() got an unexpected keyword argument '" + name +
                           "'");
    // The slot can be full already from a positional argument: with a first parameter `camera`, a
    // call f("a", camera="b") ends here.
    if (given(k))
      throw py::type_error(this->function + "() got multiple values for argument '" + name + "'");
    values[k] = value;
  }
}

// `otherwise` stands in for a missing argument only; an explicit None is returned as None.
py::handle Arguments::operator()(size_t k, py::handle otherwise) const {
  return given(k) ? values[k] : otherwise;
}

py::handle Arguments::required(size_t k) const {
  if (!given(k))
    throw py::type_error(function + "() missing required argument '" + names[k] + "'");
  return values[k];
}

std::string text(py::handle value, const char* what) {
  if (!py::isinstance<py::str>(value)) wrongType(what, "a str", value);
  return value.cast<std::string>();
}

bool flag(py::handle value, const char* what) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  // Any nonzero integer is true, so 2 counts as True, while 1.0 and "yes" are TypeErrors. Real
  // bools are answered above because wholeNumber refuses them.
  return wholeNumber(value, what, "a bool") != 0;
}

std::optional<double> seconds(py::handle value, const char* what) {
  if (value.is_none()) return std::nullopt;
  if (!isNumber(value)) wrongType(what, "None or a number of seconds", value);
  const double time = realNumber(value);
  // The negated comparison refuses NaN along with negative numbers, since a comparison with NaN is
  // false; isfinite refuses infinity.
  if (!(time >= 0) || !std::isfinite(time))
    throw py::value_error(std::string(what) + " is None or a number of seconds, 0 or more, not " +
                          std::string(py::str(value)));
  return time;
}

std::string pathText(py::handle value, const char* what) {
  // Tested here so that the TypeError names the argument, which the one from os.fspath would not.
  if (!py::isinstance<py::str>(value) && !py::hasattr(value, "__fspath__"))
    wrongType(what, "a str or os.PathLike", value);
  py::object path = py::module_::import("os").attr("fspath")(value);
  // __fspath__ may also return bytes, which are refused here.
  if (!py::isinstance<py::str>(path)) wrongType(what, "a str path", path);
  return path.cast<std::string>();
}

std::vector<std::string> pathList(py::handle value, const char* what) {
  std::vector<std::string> paths;
  if (value.is_none()) return paths;
  // A str is itself a sequence: "/a" would otherwise be read as the two paths "/" and "a".
  if (py::isinstance<py::str>(value) || py::hasattr(value, "__fspath__"))
    throw py::type_error(std::string(what) +
                         " takes a list of paths, not one path; wrap it in [...]");
  if (!py::isinstance<py::sequence>(value)) wrongType(what, "a list of paths", value);
  for (py::handle item : value) paths.push_back(pathText(item, what));
  return paths;
}

std::vector<float> channelValues(py::handle value, const char* what) {
  std::vector<float> values;
  if (value.is_none()) return values;
  auto add = [&](py::handle item) {
    if (!isNumber(item)) wrongType(std::string(what) + " values", "numbers", item);
    const double number = realNumber(item);
    // The veltrane program refuses them too: they would make black frames.
    if (!std::isfinite(number))
      throw py::value_error(std::string(what) + " " + std::string(py::str(item)) +
                            " is not a finite number");
    // 1e39 is finite as a double but above the largest float, about 3.4e38, and the cast below is
    // undefined for such a value.
    if (std::fabs(number) > std::numeric_limits<float>::max())
      throw py::value_error(std::string(what) + " " + std::string(py::str(item)) +
                            " is beyond the range of a float");
    values.push_back(static_cast<float>(number));
  };
  // str and bytes are sequences too. Kept out of the first branch, they fail isNumber as well and
  // get the TypeError at the end.
  const bool isText = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
  // Sequences are tried before numbers because a NumPy array has a float conversion too and would
  // pass isNumber.
  if (!isText && PySequence_Check(value.ptr())) {
    for (py::handle item : value) add(item);
    // An empty vector is what None gives, so an empty sequence must not return one.
    if (values.empty())
      throw py::value_error(std::string(what) +
                            " takes one value for every channel or one a channel, "
                            "not an empty sequence");
  } else if (isNumber(value)) {
    add(value);
  } else {
    wrongType(what, "a number or a sequence of one number a channel", value);
  }
  return values;
}

// A str is passed on unchanged; an integer becomes decimal text, so 0x10 gives "16". Bools and
// floats are TypeErrors.
std::string parameterText(const std::string& name, py::handle value) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  return std::to_string(wholeNumber(value, "parameter \"" + name + "\"", "an int or a str"));
}

std::vector<std::pair<std::string, std::string>> parameterTexts(py::handle parameters) {
  std::vector<std::pair<std::string, std::string>> texts;
  if (parameters.is_none()) return texts;
  // Besides dicts, any object with an items() method is taken.
  if (!py::isinstance<py::dict>(parameters) && !py::hasattr(parameters, "items"))
    wrongType("parameters", "a mapping of parameter names to values", parameters);
  for (py::handle item : parameters.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(pair[0])) wrongType("parameter names", "strs", pair[0]);
    const std::string name = pair[0].cast<std::string>();
    texts.emplace_back(name, parameterText(name, pair[1]));
  }
  return texts;
}

std::uint32_t milliseconds(py::handle value, const char* what) {
  const long long ms = wholeNumber(value, what, "an int (milliseconds)");
  // Compared as a long long, before the narrowing: cast first, 4294967296 would become 0 and -1
  // would become 4294967295.
  if (ms < 0 || ms > std::numeric_limits<std::uint32_t>::max())
    throw py::value_error(std::string(what) + " is 0 to 4294967295 milliseconds, not " +
                          std::to_string(ms));
  return static_cast<std::uint32_t>(ms);
}

GrabOptions grabOptions(py::handle frames, py::handle fps, bool realtime) {
  GrabOptions options;
  const long long count = wholeNumber(frames, "frames", "an int");
  // The upper limit matters where long has 32 bits, as on Windows; where it has 64, wholeNumber
  // has already refused anything larger.
  if (count < 0 || count > std::numeric_limits<long>::max())
    throw py::value_error("frames is 0 (until the loop ends) or more, not " +
                          std::to_string(count));
  options.frames = static_cast<long>(count);
  if (!isNumber(fps)) wrongType("fps", "a number", fps);
  options.fps = realNumber(fps);
  // 1000 / 4294967295 is about 2.328e-07 frames a second, the rate that puts frame 1 right on the
  // limit; the message below gives it rounded up.
  constexpr double clockLimitMs = 4294967295.0;
  if (!(options.fps > 0) || !std::isfinite(options.fps))
    throw py::value_error("fps is a number of frames a second above 0, not " +
                          std::string(py::str(fps)));
  // Compared before any product: a rate this low overflows it.
  if (options.fps < 1000.0 / clockLimitMs)
    throw py::value_error("fps " + shortNumber(options.fps) +
                          " puts frame 1 beyond the clock's limit of 4294967295 ms (2^32 - 1); "
                          "take an fps of at least 2.33e-07");
  // Frames count from 0, so the last of 3 at 30 fps is frame 2, at floor(2000 / 30) = 66 ms. A
  // count of 0, which has no last frame, is treated as 1 and gives 0 ms.
  const double lastMs = std::floor(static_cast<double>(std::max(options.frames, 1L) - 1) * 1000.0 /
                                   options.fps);
  // The limit itself is allowed. At 1 fps, 4294968 frames end at 4294967000 ms and pass, while one
  // more ends at 4294968000 ms and is refused.
  if (lastMs > clockLimitMs)
    throw py::value_error("frames " + std::to_string(options.frames) + " at fps " +
                          shortNumber(options.fps) + " puts the last frame " +
                          shortNumber(lastMs) +
                          " ms after selection, beyond the clock's limit of 4294967295 ms "
                          "(2^32 - 1); take fewer frames or a higher fps");
  options.realtime = realtime;
  return options;
}

py::object fromJson(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      py::dict dict;
      // ordered_json yields its keys in insertion order and a Python dict keeps it, so the order
      // of the fields survives.
      for (auto item = value.begin(); item != value.end(); ++item)
        dict[py::str(item.key())] = fromJson(item.value());
      return dict;
    }
    case Type::array: {
      py::list list;
      for (const auto& item : value) list.append(fromJson(item));
      return list;
    }
    case Type::string:
      return py::str(value.get<std::string>());
    case Type::boolean:
      return py::bool_(value.get<bool>());
    case Type::number_integer:
      return py::int_(value.get<long long>());
    // Kept apart from the signed case so that values above the largest long long arrive intact.
    case Type::number_unsigned:
      return py::int_(value.get<unsigned long long>());
    case Type::number_float:
      return py::float_(plainFloat(value.get<double>()));
    // JSON null ends up here.
    default:
      return py::none();
  }
}

py::object makeErrorType(py::module_& module) {
  // These become attributes of the class, so an Error raised by Python code without them still has
  // all four.
  py::dict fields;
  fields["text"] = "";
  fields["key"] = "";
  fields["source"] = "";
  fields["line"] = 0;
  errorType = PyErr_NewExceptionWithDoc(
      "veltrane.Error",
      "A failure of the framework, a driver or the library.\n\n"
      "str(error) is the form the veltrane program prints, \"TEXT [KEY] (SOURCE:LINE)\".\n"
      "text: the message; key: its message key (\"fileNotFoundE\"), or '' for none;\n"
      "source and line: the source file and line that raised it.",
      PyExc_RuntimeError, fields.ptr());
  if (errorType == nullptr) throw py::error_already_set();
  // Borrowing adds a reference for the caller, so the one from the creation stays with errorType.
  py::object type = py::reinterpret_borrow<py::object>(errorType);
  module.attr("Error") = type;
  return type;
}

void setPythonError(const Error& error) {
  try {
    // The instance is built by calling the class, so its str() is what(); the parts are then set
    // over the class's defaults.
    py::object raised = py::reinterpret_borrow<py::object>(errorType)(messageText(error.what()));
    raised.attr("text") = messageText(error.text());
    raised.attr("key") = messageText(error.key());
    raised.attr("source") = messageText(error.source());
    raised.attr("line") = error.line();
    PyErr_SetObject(errorType, raised.ptr());
  } catch (py::error_already_set& failure) {
    // If building the exception fails, the Python error from that failure is raised in its place,
    // so one is pending either way.
    failure.restore();
  }
}

}  // namespace veltrane::python
