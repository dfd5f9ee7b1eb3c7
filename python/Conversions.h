// Python values to the embedding library's and back: paths, channel values,
// parameters, milliseconds, the JSON forms as dicts, and veltrane.Error.
// Wrong Python types are TypeError, wrong values ValueError, each naming the
// argument concerned.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Veltrane/Host.h"

namespace veltrane::python {

namespace py = pybind11;

// A call's arguments bound to its parameters as Python binds them:
// positional ones first, then keywords. Too many, an unknown keyword or one
// given twice are TypeError naming the function, in Python's own words.
// The values are borrowed from `args` and `kwargs`, which must outlive it.
class Arguments {
public:
  Arguments(std::string function, std::initializer_list<const char*> names, const py::args& args,
            const py::kwargs& kwargs);
  // Parameter k's value, or `otherwise` when it was not given.
  py::handle operator()(size_t k, py::handle otherwise = py::none()) const;
  bool given(size_t k) const { return values[k].ptr() != nullptr; }
  // Parameter k's value; TypeError when it was not given.
  py::handle required(size_t k) const;

private:
  std::string function;
  std::vector<const char*> names;
  std::vector<py::handle> values;
};

// A str; TypeError naming `what` otherwise.
std::string text(py::handle value, const char* what);
// A bool (or an int used as one).
bool flag(py::handle value, const char* what);
// None, or a number of seconds: 0 or more and finite.
std::optional<double> seconds(py::handle value, const char* what);

// A str or os.PathLike as text.
std::string pathText(py::handle value, const char* what);
// None for the library's defaults, else a list of paths (never one string).
std::vector<std::string> pathList(py::handle value, const char* what);

// A number for every channel, or a sequence of one a channel. None gives none.
std::vector<float> channelValues(py::handle value, const char* what);
// A mapping of parameter names to ints or strs, in its order, as setValue texts.
std::vector<std::pair<std::string, std::string>> parameterTexts(py::handle parameters);
// One parameter value as its setValue text.
std::string parameterText(const std::string& name, py::handle value);

// A whole number of milliseconds on the 32-bit tick count.
std::uint32_t milliseconds(py::handle value, const char* what);
// frames (0 or more) and fps (above 0) of a grab, refused as the veltrane
// program refuses them: frame 1, and with a count the last frame, within the
// 32-bit clock.
GrabOptions grabOptions(py::handle frames, py::handle fps, bool realtime);

// JSON objects as dicts, lists as lists; floats that are floats of the
// library as the Python float with the same shortest text (a gain of 1.1 reads
// back as 1.1, not 1.100000023841858).
py::object fromJson(const nlohmann::ordered_json& value);

// veltrane.Error, a subclass of RuntimeError with .text, .key, .source and
// .line; made once, in the module.
py::object makeErrorType(py::module_& module);
// Raises `error` as veltrane.Error (for the exception translator).
void setPythonError(const Error& error);

}  // namespace veltrane::python
