// The Python module veltrane: bindings only. The conversions are in
// Conversions.cpp and Frames.cpp, the behaviour in PythonHost.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Conversions.h"
#include "Frames.h"
#include "PythonHost.h"

namespace py = pybind11;
using namespace veltrane::python;

PYBIND11_MODULE(veltrane, m) {
  // By the formula in this text, at 30 frames a second k = 1, 2 and 3 give 33, 66 and 100 ms: the
  // steps differ by a millisecond, but rounding each product from the start keeps the error from
  // adding up.
  m.doc() =
      "Acquisition modules' cameras in Python, frames as NumPy arrays.\n\n"
      "    import veltrane\n"
      "    inst = veltrane.Installation()            # the veltrane program's defaults\n"
      "    with inst.open(\"Grey 8-bit\", gain=2) as cam:\n"
      "        picture = cam.snap(elapsed_ms=2000)   # (240, 320) uint8\n"
      "        for frame in cam.grab(frames=9, fps=5):\n"
      "            ...\n\n"
      "Frames are made on a virtual clock: frame k of a grab at F frames a second\n"
      "is made floor(k * 1000 / F) ms after the camera's selection, so the same\n"
      "call gives the same frame to the byte. Each frame is made by the driver\n"
      "straight into a new array's memory, which stays valid after the camera and\n"
      "the installation are gone. Failures of the framework and the drivers are\n"
      "veltrane.Error; wrong argument types and values are TypeError and ValueError.";

  // Signatures as the stubs give them, not pybind11's C++ argument types.
  py::options options;
  // The setting lasts as long as the `options` object, whose destructor restores the previous one,
  // so the object has to live to the end of the module body. It also makes the order of the
  // classes below harmless: open() is bound before Camera is registered and grab() before Frames,
  // which would put C++ type names into generated signatures. The lookup of the returned type
  // itself happens at the call.
  options.disable_function_signatures();

  // Made before the translator below is registered and before any function is bound, so the Python
  // error type exists by the time a call can fail.
  makeErrorType(m);
  // pybind11 asks the translator registered last first. Whatever is not a veltrane::Error leaves
  // this lambda again and goes on to the next translator, which is how the type_error of a setter
  // and the stop_iteration of a grab still become TypeError and StopIteration. The lambda captures
  // nothing, as pybind11 takes a plain function pointer here.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      // An exception_ptr shows its type only when it is thrown again; a null one must not be
      // rethrown.
      if (raised) std::rethrow_exception(raised);
    } catch (const veltrane::Error& error) {
      // The GIL is held here: unwinding has already destroyed any gil_scoped_release of the bound
      // function before pybind11 translates the exception.
      setPythonError(error);
    }
  });

  // The constructor is a factory, so makeInstallation's result is moved into the Python object.
  // drivers, cameras and open are free functions that become methods because their first parameter
  // is the installation. The py::arg names are matched to C++ parameters by position, so their
  // order must follow openCamera's. Its driver is a std::optional, for which pybind11/stl.h is
  // needed: None arrives as nullopt and is passed on as an empty name. The other arguments arrive
  // as bare handles, None included, and are checked by the conversion functions.
  py::class_<veltrane::Installation>(m, "Installation",
                                     "An installation root and the acquisition modules loaded "
                                     "for it. The modules stay loaded while anything opened "
                                     "from it lives.")
      .def(py::init(&makeInstallation), py::arg("root") = py::none(),
           py::arg("modules") = py::none(),
           "Installation(root: str | os.PathLike | None = None,\n"
           "             modules: list[str | os.PathLike] | None = None)\n\n"
           "Sets the installation root (default: $VELTRANE_PATH, else the built-in root) and "
           "loads the modules in order (default: the built-in ones), as the veltrane program "
           "does. A module that refuses to load is a veltrane.Error with its reason.")
      .def_property_readonly("root", &veltrane::Installation::root, "The installation root.")
      .def_property_readonly("modules", &veltrane::Installation::modules,
                             "The module files that loaded, in order.")
      .def("drivers", &driverList,
           "drivers() -> list[dict]\n\n"
           "The drivers the modules registered: [{\"name\": ..., \"module\": ...}, ...].")
      .def("cameras", &cameraList,
           "cameras() -> list[dict]\n\n"
           "Every driver's cameras as dicts with the keys of `veltrane cameras --json`: "
           "driver, name, kind, colorType, storage, width, height, depth, frameBytes, gain "
           "and offset (lists, one a channel), and parameters (a dict).")
      .def("open", &openCamera, py::arg("camera"), py::arg("driver") = py::none(),
           py::arg("parameters") = py::none(), py::arg("gain") = py::none(),
           py::arg("offset") = py::none(),
           "open(camera: str, driver: str | None = None,\n"
           "     parameters: dict[str, int | str] | None = None,\n"
           "     gain: float | Sequence[float] | None = None,\n"
           "     offset: float | Sequence[float] | None = None) -> Camera\n\n"
           "Opens the camera of that name: sets its parameters (a dict of ints and strs, in "
           "its order), selects it and sets gain and offset (a number for every channel or a "
           "sequence of one a channel). driver names the driver where several offer the "
           "camera. A driver serves one camera at a time: close the one it serves first.");

  // No constructor is bound, so Python gets a Camera only from open(). keep_alive<0, 1> on grab
  // ties the camera to the returned iterator: in `for f in inst.open(name).grab()` nothing else
  // refers to the camera, and it would be destroyed during the loop. name, shape, dtype and
  // frame_bytes read the layout stored at opening and do not ask the driver. __exit__ takes
  // Python's three exception arguments as py::args and returns None, so an exception raised in the
  // with block goes on after the camera is closed.
  py::class_<PythonCamera>(m, "Camera",
                           "An open camera. Close it with close() or a with statement; any use "
                           "after that raises veltrane.Error (key \"cameraClosedE\").")
      .def("snap", &PythonCamera::snap, py::arg("elapsed_ms") = 0,
           "snap(elapsed_ms: int = 0) -> numpy.ndarray\n\n"
           "One frame, elapsed_ms milliseconds after the camera's selection on the virtual "
           "clock, as a new writable array: (H, W) uint8 or uint16 for grey cameras, "
           "(H, W, 3) uint8 (red, green, blue) for packed colour ones. Where the frame buffer "
           "is larger than the picture, the array is a view of the whole buffer's first bytes.")
      .def("snap_bytes", &PythonCamera::snapBytes, py::arg("elapsed_ms") = 0,
           "snap_bytes(elapsed_ms: int = 0) -> numpy.ndarray\n\n"
           "One frame as snap() makes it, as the whole frame buffer: a one-dimensional uint8 "
           "array of frame_bytes bytes, the bytes of `veltrane snap --out FILE.raw`.")
      .def("grab", &PythonCamera::grab, py::arg("frames") = 0, py::arg("fps") = 30.0,
           py::arg("realtime") = false, py::keep_alive<0, 1>(),
           "grab(frames: int = 0, fps: float = 30.0, realtime: bool = False) -> Frames\n\n"
           "Continuous acquisition, as an iterator of pictures like snap()'s. Frame k is made "
           "floor(k * 1000 / fps) ms after the camera's selection (on the system clock, paced, "
           "with realtime=True). frames=0 goes on until the loop ends. Leaving the loop (break, "
           "an exception) or closing the iterator ends acquisition; the camera works for the "
           "next call.")
      .def("info", &PythonCamera::info,
           "info() -> dict\n\n"
           "The camera as it is now, as a dict like those of Installation.cameras().")
      .def_property("gain", &PythonCamera::gain, &PythonCamera::setGain,
                    "Gain a channel, as a tuple. Set one number for every channel or a sequence "
                    "of one a channel; from the next frame on.")
      .def_property("offset", &PythonCamera::offset, &PythonCamera::setOffset,
                    "Offset a channel, as a tuple; set like gain.")
      .def_property_readonly("parameters", &PythonCamera::parameters,
                             "The camera parameters and their values, as a dict.")
      .def("set_parameter", &PythonCamera::setParameter, py::arg("name"), py::arg("value"),
           "set_parameter(name: str, value: int | str) -> None\n\n"
           "Sets a camera parameter (an int or a str). The driver reads it when it next "
           "needs it: the sample driver reads Speed at every frame, File and Header when "
           "the camera is next opened.")
      .def_property_readonly(
          "name", [](const PythonCamera& camera) { return camera.frameLayout().camera; },
          "The camera's name.")
      .def_property_readonly(
          "shape", [](const PythonCamera& camera) { return camera.frameLayout().shape(); },
          "The shape of snap()'s arrays; None for a layout that is no picture.")
      .def_property_readonly(
          "dtype", [](const PythonCamera& camera) { return camera.frameLayout().dtype(); },
          "The dtype of snap()'s arrays; None for a layout that is no picture.")
      .def_property_readonly(
          "frame_bytes", [](const PythonCamera& camera) { return camera.frameLayout().frameBytes; },
          "Bytes of the whole frame buffer, the size of snap_bytes()'s arrays.")
      .def_property_readonly("closed", &PythonCamera::closed, "Whether close() was called.")
      .def("close", &PythonCamera::close,
           "close() -> None\n\n"
           "Lets the driver go; waits for a grab of another thread to end first.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PythonCamera& camera, py::args) { camera.close(); });

  // __iter__ returns the object itself, so a grab can be run through only once: leave a named grab
  // of 9 after 4 frames, and a second loop over it starts with the fifth. Leaving a loop ends
  // acquisition only when the loop held the last reference; an iterator kept in a variable goes on
  // holding its sequence until close(), the end of a with block or its own end.
  py::class_<FrameIterator>(m, "Frames",
                            "The pictures of a grab, made one by one as the loop asks for them.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FrameIterator::next)
      .def("close", &FrameIterator::close,
           "close() -> None\n\n"
           "Ends acquisition; the iterator gives no more frames.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](FrameIterator& frames, py::args) { frames.close(); });

  // Both arguments are bare handles, so pybind11 converts nothing on its own and pathText and
  // imageOf decide what is accepted. The arrays of snap() and of a grab have the shapes named here
  // and can be passed on as they are.
  m.def("write_png", &writePicture, py::arg("file"), py::arg("picture"),
        "write_png(file: str | os.PathLike, picture: numpy.ndarray) -> None\n\n"
        "Writes a picture, (H, W) uint8 or uint16 or (H, W, 3) uint8, as a PNG file.");
}
