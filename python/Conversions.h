// Python values to the embedding library's and back: paths, channel values,
// parameters, milliseconds, the JSON forms as dicts, and veltrane.Error.
// Wrong Python types are TypeError, wrong values ValueError, each naming the
// argument concerned.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Veltrane/Host.h"

namespace veltrane::python {

namespace py = pybind11;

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
// frames (0 or more) and fps (above 0) of a grab.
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
