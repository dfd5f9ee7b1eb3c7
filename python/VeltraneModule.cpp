// The compiled part of the Python package veltrane: bindings only. The
// conversions are in Conversions.cpp and Frames.cpp, the behaviour in
// PythonHost.cpp; the package's __init__.py adds what is written in Python.
// Every call takes its arguments through Arguments, so that a wrong one is a
// TypeError in Python's words naming it, never pybind11's list of overloads.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Conversions.h"
#include "Frames.h"
#include "PythonHost.h"
#include "Recording.h"

namespace py = pybind11;
using namespace veltrane::python;

namespace {
// The classes show the package as their module: veltrane.Camera.
template <class Class>
Class& inPackage(Class& bound) {
  // Set on the type object itself, so it holds for every instance and needs doing once for each
  // class.
  bound.attr("__module__") = "veltrane";
  // Returned in the caller's own class_ type, so that the chain of .def calls can go on from it.
  return bound;
}

// The common body of grab() and frames(). They differ in the name that errors show and in records,
// which chooses between plain arrays and PythonFrame objects.
FrameIterator grabOf(PythonCamera& camera, const char* function, const py::args& args,
                     const py::kwargs& kwargs, bool records) {
  // The order of the names is the order of positional arguments and also the index used with in().
  // Inserting a name in the middle shifts every index after it.
  const Arguments in(function, {"frames", "fps", "realtime", "timeout"}, args, kwargs);
  // The default objects are temporaries that live until the full expression ends, so they last
  // through the call of grab(). With the default 30 fps on the virtual clock, frames 0 to 3 fall
  // at 0, 33, 66 and 100 ms.
  return camera.grab(in(0, py::int_(0)), in(1, py::float_(30.0)), in(2, py::bool_(false)), in(3),
                     records);
}
}  // namespace

// Runs once, at the first import. The name must equal the compiled file's name, because Python
// looks for an init function made from it. The classes can be bound in this order although
// frames() gives objects of a class bound further down: a return value's type is looked up when
// the call is made, not when it is bound.
PYBIND11_MODULE(_veltrane, m) {
  // Before anything can make a frame on another thread.
  setUpNumpy();

  m.doc() = "The compiled part of the veltrane package; import veltrane instead.";
  m.attr("__version__") = veltrane::version();

  // Signatures as the stubs give them, not pybind11's C++ argument types.
  py::options options;
  // The setting lasts as long as the object options does, so it must stay in scope until the last
  // binding. It is also why the docstrings of functions begin with a signature written by hand:
  // pybind11 adds none.
  options.disable_function_signatures();

  // Made ahead of the translator, so that the type exists before any veltrane::Error can be turned
  // into it.
  makeErrorType(m);
  // pybind11 asks the translators registered last first. An exception that is not a
  // veltrane::Error leaves the lambda uncaught and goes on to the next translator, so
  // py::value_error, py::type_error and the standard exceptions keep their usual Python types. The
  // lambda can capture nothing, as it is kept as a plain function pointer.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      // Rethrowing is the way to learn the type behind an exception_ptr. A null one must not be
      // rethrown, which is undefined behaviour.
      if (raised) std::rethrow_exception(raised);
    } catch (const veltrane::Error& error) {
      // Returning normally tells pybind11 that the exception is dealt with, so the Python error
      // must be set by then.
      setPythonError(error);
    }
  });

  // The library's own class is bound without a wrapper. open() carries no py::keep_alive, unlike
  // grab() below, so the Python Installation may be collected before its cameras. That the modules
  // stay loaded then rests on what the C++ objects hold, not on Python references.
  py::class_<veltrane::Installation> installation(
      m, "Installation",
      "An installation root and the acquisition modules loaded for it. The modules stay "
      "loaded while anything opened from it lives, and so do the settings of their cameras.");
  // Taking py::args and py::kwargs lets pybind11 accept any call, so that Arguments is the one to
  // judge it. Functions bound directly, such as drivers, leave the count of their arguments to
  // pybind11.
  inPackage(installation)
      .def(py::init([](const py::args& args, const py::kwargs& kwargs) {
             const Arguments in("Installation", {"root", "modules"}, args, kwargs);
             // No default is given here for either argument. The choice of root and modules is
             // left to makeInstallation(), so that it stands in one place.
             return makeInstallation(in(0), in(1));
           }),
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
      .def(
          "open",
          [](veltrane::Installation& self, const py::args& args, const py::kwargs& kwargs) {
            // open("cam", "drv") gives the driver by position, following this order of names.
            const Arguments in("open", {"camera", "driver", "parameters", "gain", "offset"}, args,
                               kwargs);
            // Only the camera's name must be given. The camera comes back by value and is moved
            // into the Python object, as PythonCamera can be moved but not copied.
            return openCamera(self, in.required(0), in(1), in(2), in(3), in(4));
          },
          "open(camera: str, driver: str | None = None,\n"
          "     parameters: dict[str, int | str] | None = None,\n"
          "     gain: float | Sequence[float] | None = None,\n"
          "     offset: float | Sequence[float] | None = None) -> Camera\n\n"
          "Opens the camera of that name: sets its parameters (a dict of ints and strs, in "
          "its order), selects it and sets gain and offset (a number for every channel or a "
          "sequence of one a channel). driver names the driver where several offer the "
          "camera. A driver serves one camera at a time: close the one it serves first. "
          "Settings not given are those the camera had when it was last closed: see "
          "Camera.reset().")
      .def("__repr__", &installationRepr);

  // There is no constructor for Python, so Installation.open() is the way to get a camera. name,
  // shape, dtype and frame_bytes read the layout stored in the object through frameLayout(),
  // without a call on the camera itself; info() asks the camera as it is now.
  py::class_<PythonCamera> camera(
      m, "Camera",
      "An open camera. Close it with close() or a with statement; any use after that raises "
      "veltrane.Error (key \"cameraClosedE\"). It keeps its settings after it is closed, "
      "while its installation's modules stay loaded; reset() restores the definition file's.");
  // No binding here has a call guard that releases the GIL. The methods take Python handles and
  // need the GIL to read them, and release it themselves where they wait. gain and offset are
  // given as tuples, so cam.gain[0] = 2 fails instead of changing a copy unnoticed; the whole
  // value must be assigned. __exit__ returns None, so an exception from the with body goes on
  // after close().
  inPackage(camera)
      .def(
          "snap",
          [](PythonCamera& self, const py::args& args, const py::kwargs& kwargs) {
            const Arguments in("snap", {"elapsed_ms", "out"}, args, kwargs);
            // out has no default of its own, so its absence stays distinct from any array and
            // snap() can choose between a new array and the caller's.
            return self.snap(in(0, py::int_(0)), in(1));
          },
          "snap(elapsed_ms: int = 0, out: numpy.ndarray | None = None) -> numpy.ndarray\n\n"
          "One frame, elapsed_ms milliseconds after the camera's selection on the virtual "
          "clock, as a new writable array: (H, W) uint8 or uint16 for grey cameras, "
          "(H, W, 3) uint8 (red, green, blue) for packed colour ones. Where the frame buffer "
          "is larger than the picture, the array is a view of the whole buffer's first bytes. "
          "With out, the frame goes into that array (of snap()'s dtype and shape, "
          "C-contiguous and writable), which is returned.")
      .def(
          "snap_now",
          [](PythonCamera& self, const py::args& args, const py::kwargs& kwargs) {
            // timeout comes first here, where snap() has elapsed_ms: snap_now(5) allows five
            // seconds, while snap(5) asks for the picture at 5 ms.
            const Arguments in("snap_now", {"timeout", "out"}, args, kwargs);
            // A missing timeout is passed on as it is and not as a number, because 0 would be a
            // limit and not the absence of one.
            return self.snapNow(in(0), in(1));
          },
          "snap_now(timeout: float | None = None, out: numpy.ndarray | None = None) -> "
          "numpy.ndarray\n\n"
          "One frame made at this moment on the system clock, as `veltrane snap --realtime` "
          "makes it (the camera is selected again on the system clock the first time). "
          "TimeoutError when it is not made within timeout seconds; out as for snap().")
      .def(
          "snap_bytes",
          [](PythonCamera& self, const py::args& args, const py::kwargs& kwargs) {
            const Arguments in("snap_bytes", {"elapsed_ms"}, args, kwargs);
            // The array is flat and sized by frame_bytes, so it also holds bytes beyond the
            // picture where the buffer is larger. It therefore does not always reshape to shape.
            return self.snapBytes(in(0, py::int_(0)));
          },
          "snap_bytes(elapsed_ms: int = 0) -> numpy.ndarray\n\n"
          "One frame as snap() makes it, as the whole frame buffer: a one-dimensional uint8 "
          "array of frame_bytes bytes, the bytes of `veltrane snap --out FILE.raw`.")
      .def(
          "grab",
          [](PythonCamera& self, const py::args& args, const py::kwargs& kwargs) {
            // The keep_alive below makes the iterator (0) hold the Python camera (1). The
            // iteration has just a weak_ptr to the Camera, so in a loop over
            // installation.open("cam").grab() the unnamed camera would otherwise be destroyed
            // before the first frame. It does not hinder an explicit close() of the camera.
            return grabOf(self, "grab", args, kwargs, false);
          },
          py::keep_alive<0, 1>(),
          "grab(frames: int = 0, fps: float = 30.0, realtime: bool = False,\n"
          "     timeout: float | None = None) -> Frames\n\n"
          "Continuous acquisition, as an iterator of pictures like snap()'s. Frame k is made "
          "floor(k * 1000 / fps) ms after the camera's selection on the virtual clock; with "
          "realtime=True, at that moment after the start on the system clock, and a frame "
          "whose time passed while the loop was busy is skipped (frames() tells which). "
          "frames=0 goes on until the loop ends. Leaving the loop (break, an exception, "
          "Ctrl-C), closing the iterator or starting another use of the camera ends "
          "acquisition; the camera works for the next call. A frame not made within "
          "timeout seconds raises TimeoutError.")
      .def(
          "frames",
          [](PythonCamera& self, const py::args& args, const py::kwargs& kwargs) {
            // Needs the same keep_alive as grab(), for the same reason: a record carries a
            // CameraInfo, but the iterator does not own the camera.
            return grabOf(self, "frames", args, kwargs, true);
          },
          py::keep_alive<0, 1>(),
          "frames(frames: int = 0, fps: float = 30.0, realtime: bool = False,\n"
          "       timeout: float | None = None) -> Frames\n\n"
          "grab() whose items are veltrane.Frame records: the picture (.array) with its "
          ".index, .elapsed_ms, .timestamp_ns, .skipped and .settings.")
      .def("info", &PythonCamera::info,
           "info() -> dict\n\n"
           "The camera as it is now, as a dict like those of Installation.cameras().")
      .def_property("gain", &PythonCamera::gain, &PythonCamera::setGain,
                    "Gain a channel, as a tuple. Set one number for every channel or a sequence "
                    "of one a channel; from the next frame on.")
      .def_property("offset", &PythonCamera::offset, &PythonCamera::setOffset,
                    "Offset a channel, as a tuple; set like gain.")
      .def_property_readonly("parameters", &PythonCamera::parameters,
                             "The camera parameters and their values, as a read-only mapping; "
                             "set them with set_parameter().")
      .def(
          "set_parameter",
          [](PythonCamera& self, const py::args& args, const py::kwargs& kwargs) {
            const Arguments in("set_parameter", {"name", "value"}, args, kwargs);
            // Both are required, as there is no value that could stand for leaving one out. They
            // are passed on as handles, so the int or str reaches setParameter() unconverted.
            self.setParameter(in.required(0), in.required(1));
          },
          "set_parameter(name: str, value: int | str) -> None\n\n"
          "Sets a camera parameter (an int or a str). The driver reads it when it next "
          "needs it: the sample driver reads Speed at every frame, File and Header when "
          "the camera is next opened.")
      .def("reset", &PythonCamera::reset,
           "reset() -> None\n\n"
           "Gain, offset and parameters back to the camera definition file's values; the "
           "parameters apply as set_parameter()'s do.")
      .def_property_readonly(
          "name", [](const PythonCamera& self) { return self.frameLayout().camera; },
          "The camera's name.")
      .def_property_readonly(
          "shape", [](const PythonCamera& self) { return self.frameLayout().shape(); },
          "The shape of snap()'s arrays; None for a layout that is no picture.")
      .def_property_readonly(
          "dtype", [](const PythonCamera& self) { return self.frameLayout().dtype(); },
          "The dtype of snap()'s arrays; None for a layout that is no picture.")
      .def_property_readonly(
          "frame_bytes", [](const PythonCamera& self) { return self.frameLayout().frameBytes; },
          "Bytes of the whole frame buffer, the size of snap_bytes()'s arrays.")
      .def_property_readonly("closed", &PythonCamera::closed, "Whether close() was called.")
      .def("close", &PythonCamera::close,
           "close() -> None\n\n"
           "Lets the driver go; waits for a grab of another thread to end first.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PythonCamera& self, const py::args&) { self.close(); })
      .def("__repr__", &PythonCamera::repr);

  // An iterator and not a container: __iter__ returns the object itself, so a second loop over it
  // goes on after the last frame given and does not start again.
  py::class_<FrameIterator> frames(
      m, "Frames",
      "The pictures (grab()) or frame records (frames()) of a grab, made one by one as the "
      "loop asks for them.");
  // close() takes the iteration's turn and so waits for a next() on another thread; cancel() just
  // sets an atomic flag and returns. When a loop is left by break, acquisition ends with the
  // object, so an iterator still held by a variable keeps it going until close(). A with statement
  // ends it at a known point.
  inPackage(frames)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FrameIterator::next)
      .def("close", &FrameIterator::close,
           "close() -> None\n\n"
           "Ends acquisition; the iterator gives no more frames.")
      .def("cancel", &FrameIterator::cancel,
           "cancel() -> None\n\n"
           "Ends acquisition from any thread without waiting: a next() waiting for a frame "
           "on another thread stops within 20 ms.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](FrameIterator& self, const py::args&) { self.close(); })
      .def("__repr__", &FrameIterator::repr);

  // Python cannot construct one, so each frame that TiffStack.write() accepts was made by C++ code
  // and has its CameraInfo with it.
  py::class_<PythonFrame> frame(
      m, "Frame",
      "A picture of a grab with what is known of it. numpy.asarray(frame) is its array.");
  // array is read-only as an attribute, but this does not protect its elements: what a loop writes
  // into them before TiffStack.write() goes into the page. index and skipped fit together: if
  // frame 3 was made and the times of 4 and 5 passed, the next record has index 6 and skipped 2.
  inPackage(frame)
      .def_readonly("array", &PythonFrame::array,
                    "The picture, as grab() gives it (no copy).")
      .def_property_readonly(
          "index", [](const PythonFrame& self) { return self.info.index; },
          "The frame's number in its grab, from 0; skipped frames keep theirs.")
      .def_property_readonly(
          "elapsed_ms", [](const PythonFrame& self) { return self.info.elapsedMs; },
          "Milliseconds since the camera's selection on its clock.")
      .def_property_readonly(
          "timestamp_ns", [](const PythonFrame& self) { return self.info.timestampNs; },
          "The system clock when the frame was made, in nanoseconds since the epoch "
          "(as time.time_ns()).")
      .def_property_readonly(
          "skipped", [](const PythonFrame& self) { return self.info.skipped; },
          "Frames not made since the previous one because their time passed while "
          "the loop was busy (realtime grabs; 0 otherwise).")
      .def_readonly("settings", &PythonFrame::settings,
                    "The gain, offset and parameters in force for this frame (a "
                    "veltrane.Settings, shared by frames with the same settings).")
      .def_property_readonly(
          "camera_counter", [](const PythonFrame& self) { return self.info.cameraCounter; },
          "The camera's own frame counter, where its driver gives one (it jumps "
          "where the camera dropped frames); else None.")
      .def_property_readonly(
          "camera_timestamp_us",
          [](const PythonFrame& self) { return self.info.cameraTimestampUs; },
          "The camera's own timestamp, microseconds since selection, where its "
          "driver gives one; else None.")
      .def_property_readonly(
          "metadata", &PythonFrame::metadata,
          "The frame's metadata as every recording keeps it (a line of `veltrane grab "
          "--metadata`, a TIFF stack page's description), as a new dict: index, "
          "elapsedMs, timestampNs, skipped, camera, driver, gain, offset, parameters, and "
          "cameraCounter and cameraTimestampUs where the driver gives them.")
      .def(
          "__array__",
          [](const PythonFrame& self, const py::args& args, const py::kwargs& kwargs) {
            // NumPy calls this with dtype and copy by position or by keyword, depending on its
            // version, and may leave out either; Arguments takes all these forms.
            const Arguments in("__array__", {"dtype", "copy"}, args, kwargs);
            // A new reference to the frame's array, not a copy. Assigning to it below leaves the
            // frame's own array in place.
            py::object array = self.array;
            // astype() makes a new array by default, so a dtype together with copy=True needs no
            // second copy. Without a dtype, only the object True asks for one; None, or no
            // argument at all, gives the frame's own array, as in numpy.asarray(frame).
            if (!in(0).is_none()) array = array.attr("astype")(in(0));
            else if (in(1).ptr() == Py_True) array = array.attr("copy")();
            return array;
          })
      .def("__repr__", &PythonFrame::repr);

  // Frames made under unchanged settings share one of these objects, so keeping many frames does
  // not keep as many copies of the parameters. After two changes since opening, the generation is
  // 3.
  py::class_<PythonSettings> settings(
      m, "Settings", "Gain, offset and parameters of a camera as a frame was made with them.");
  // The tuples and the mapping are given as stored and cannot be changed through Python, which is
  // what lets several frames share them.
  inPackage(settings)
      .def_readonly("generation", &PythonSettings::generation,
                    "1 for the settings at open, one more after each change: frames of one "
                    "grab with equal generations have equal settings.")
      .def_readonly("gain", &PythonSettings::gain, "Gain a channel, as a tuple.")
      .def_readonly("offset", &PythonSettings::offset, "Offset a channel, as a tuple.")
      .def_readonly("parameters", &PythonSettings::parameters,
                    "The camera parameters and their values, as a read-only mapping.")
      .def("__repr__", &PythonSettings::repr);

  // The stack keeps the camera's layout, not the Python camera, and each frame brings its own
  // CameraInfo. That is why there is no py::keep_alive here, and why the camera object need not
  // outlive the stack.
  py::class_<PythonTiffStack> tiffStack(
      m, "TiffStack",
      "Frames of one camera as one multi-page TIFF, as `veltrane grab --stack` writes it: a "
      "page a frame, described by the frame's metadata as JSON, the first page also with the "
      "ImageJ description of the stack. Written to a temporary file beside the file, which "
      "close() (or the end of a with statement, also by an exception) renames into place with "
      "the pages written whole; a stack never closed leaves no file.");
  // write() is bound directly, but takes a handle, so an object of any type reaches its own check
  // and error text. write() and close() release the GIL themselves; a call guard here would run
  // their Python checks without it. Python calls __exit__ with type, value and traceback, and the
  // type alone, None after a normal end, tells exit() what to do. It returns None, so the
  // exception is not swallowed.
  inPackage(tiffStack)
      .def(py::init([](const py::args& args, const py::kwargs& kwargs) {
             const Arguments in("TiffStack", {"file", "camera", "compression", "expected_pages"},
                                args, kwargs);
             // The default of 0 pages means an unknown count and gives BigTIFF. Uncompressed 1000
             // x 1000 pictures of 16 bits take 2000000 bytes a page: 1000 pages make about 2 GB,
             // below the classic limit of 4294967296 bytes, and 3000 pages about 6 GB, above it.
             return PythonTiffStack(in.required(0), in.required(1), in(2, py::str("none")),
                                    in(3, py::int_(0)));
           }),
           "TiffStack(file: str | os.PathLike, camera: Camera, compression: str = \"none\",\n"
           "          expected_pages: int = 0)\n\n"
           "A stack of the camera's pictures (8- or 16-bit grey, RGB), compressed with "
           "\"none\", \"deflate\", \"lzw\" or \"zstd\" (those this libtiff has); "
           "expected_pages, where known, keeps a stack that stays below 4 GiB classic TIFF "
           "(one of an unknown count is BigTIFF). A "
           "compression libtiff lacks and a file that cannot be made are veltrane.Error "
           "naming it.")
      .def("write", &PythonTiffStack::write,
           "write(frame: Frame) -> None\n\n"
           "The frame (of Camera.frames(), of a camera with the stack's picture layout) as "
           "the next page, with the GIL released. A failed write (a full disk) is "
           "veltrane.Error with the system's reason; close() then keeps the pages before it.")
      .def("close", &PythonTiffStack::close,
           "close() -> None\n\n"
           "Finishes the file with the pages written whole and renames it into place; "
           "a second close() does nothing. A stack of no page is refused (veltrane.Error), "
           "but one left by an exception in a with statement is dropped.")
      .def_property_readonly("pages", &PythonTiffStack::pages, "Pages written whole.")
      .def_property_readonly("bytes_written", &PythonTiffStack::bytesWritten,
                             "Bytes of the file written so far.")
      .def_property_readonly("file", &PythonTiffStack::file, "The file the stack becomes.")
      .def_property_readonly("bigtiff", &PythonTiffStack::big,
                             "Whether the file is BigTIFF: where expected_pages is not known "
                             "or its pages may pass classic TIFF's 4 GiB.")
      .def_property_readonly("closed", &PythonTiffStack::closed, "Whether close() was called.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PythonTiffStack& self, const py::args& args) { self.exit(args[0]); })
      .def("__repr__", &PythonTiffStack::repr);

  // A function of the module and not of a camera: any suitable array can be written, also one that
  // no camera made.
  m.def(
      "write_png",
      [](const py::args& args, const py::kwargs& kwargs) {
        const Arguments in("write_png", {"file", "picture"}, args, kwargs);
        // The binding converts nothing. A path or an array of the wrong kind is for writePicture()
        // to refuse.
        writePicture(in.required(0), in.required(1));
      },
      "write_png(file: str | os.PathLike, picture: numpy.ndarray) -> None\n\n"
      "Writes a picture, (H, W) uint8 or uint16 or (H, W, 3) uint8, as a PNG file.");
}
