#!/bin/sh
# The installed SDK, one test a call (the name is the first argument); CMake
# passes the build's own paths in the environment (tests/Sdk/CMakeLists.txt).
# Every run of veltrane here starts from a folder of its own, outside the
# repository and the prefix, with $VELTRANE_PATH and $VELTRANE_MODULE_PATH
# unset unless a test sets them.
set -eu
unset VELTRANE_PATH VELTRANE_MODULE_PATH

test_name=$1
work=$SDK_WORK/$test_name
rm -rf "$work"
mkdir -p "$work/elsewhere"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The log of a step that failed, then the failure.
run_logged() {
  log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* (log above)"; }
}

install_prefix() {
  run_logged "$work/install.log" cmake --install "$SDK_BUILD_TREE" --prefix "$1"
}

# Configures and builds the driver folder $1 in $2 with plain cmake against
# the prefix $3, in this build's configuration; further arguments go to cmake.
build_driver() {
  source=$1
  build=$2
  prefix_path=$3
  shift 3
  run_logged "$build.configure.log" cmake -S "$source" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE="$SDK_CONFIG" -DCMAKE_PREFIX_PATH="$prefix_path" "$@"
  run_logged "$build.build.log" cmake --build "$build" -j 8
}

# veltrane from the unrelated folder.
veltrane_at() {
  host=$1
  shift
  (cd "$work/elsewhere" && "$host" "$@")
}

expect_line() {
  printf '%s\n' "$1" | grep -qxF -- "$2" || fail "no line \"$2\" in:
$1"
}

# In the output of `drivers --json`: the driver named $2 from module $3.
expect_driver() {
  printf '%s\n' "$1" | grep -qF -- "{\"name\": \"$2\", \"module\": \"$3\"}" ||
    fail "no driver \"$2\" from $3 in:
$1"
}

camera_names() {
  veltrane_at "$SDK_INTREE_HOST" --module "$SDK_INTREE_MODULE" cameras --json |
    sed -n 's/.*"name": "\([^"]*\)".*/\1/p'
}

# Frames of every camera from the module $2 run by the host $1 (on its
# default root) against the in-tree module run by the in-tree veltrane (on the
# build's root), byte for byte: several moments of the scroll, with and
# without gain and offset.
compare_frames() {
  candidate_host=$1
  candidate_module=$2
  camera_names >"$work/cameras"
  [ -s "$work/cameras" ] || fail "the in-tree module lists no camera"
  compared=0
  while IFS= read -r camera; do
    for settings in "0" "1700 --gain 1.5" "2300 --offset 40"; do
      # Word splitting of the settings is wanted here.
      # shellcheck disable=SC2086
      set -- $settings
      ms=$1
      shift
      rm -f "$work/reference.raw" "$work/candidate.raw"
      veltrane_at "$SDK_INTREE_HOST" --module "$SDK_INTREE_MODULE" \
        snap --camera "$camera" --elapsed-ms "$ms" "$@" --out "$work/reference.raw"
      veltrane_at "$candidate_host" --module "$candidate_module" \
        snap --camera "$camera" --elapsed-ms "$ms" "$@" --out "$work/candidate.raw"
      cmp "$work/reference.raw" "$work/candidate.raw" ||
        fail "camera \"$camera\" at $ms ms $*: $candidate_module differs from the in-tree module"
      compared=$((compared + 1))
    done
  done <"$work/cameras"
  echo "$compared frames alike from $candidate_module"
}

# The installed host on its own defaults: the sample module beside it, and
# its root beside it (the check names the root it uses).
expect_defaults() {
  prefix=$1
  drivers=$(veltrane_at "$prefix/bin/$SDK_HOST_NAME" drivers --json)
  expect_driver "$drivers" "Sample 1 (simulated camera)" "$prefix/$SDK_LIBDIR/veltrane/modules/QorSample1$SDK_SUFFIX.so"
  check=$(veltrane_at "$prefix/bin/$SDK_HOST_NAME" check) || fail "check failed: $check"
  expect_line "$check" "ok     installation root $prefix/share/veltrane/root"
}

# The front ends of the prefix $1 as a new user meets them, from an
# unrelated folder with nothing but the plug-in path or PYTHONPATH set, each
# camera's frames against those of the prefix's veltrane: veltranesrc seen by
# gst-inspect-1.0 with a fresh registry and a pipeline of it into a file, and
# `import veltrane` snapping a frame. GStreamer's system plug-ins are its core
# elements alone, so that nothing else the machine has installed takes part.
check_front_ends() {
  prefix=$1
  host=$prefix/bin/veltrane
  plugins=$prefix/lib/gstreamer-1.0
  [ "$(ls "$plugins")" = libgstveltrane.so ] || fail "$plugins holds $(ls "$plugins")"
  for file in "$plugins/libgstveltrane.so" "$prefix/$SDK_PYTHON_DIR"/veltrane*.so \
    "$prefix/$SDK_PYTHON_DIR"/veltrane/*.so; do
    [ -f "$file" ] || continue
    if readelf -d "$file" | grep -q 'lib[a-z]*san\.so\|QorBaseD\|VeltraneHostD'; then
      fail "$file is a sanitized (debug) build"
    fi
  done
  system_plugins=$SDK_GST_SYSTEM_PLUGINS
  registry=$(mktemp -d "$work/registry.XXXXXX")

  inspect=$(cd "$work/elsewhere" && GST_PLUGIN_PATH=$plugins GST_PLUGIN_SYSTEM_PATH_1_0=$system_plugins \
    GST_REGISTRY_1_0=$registry/r.bin gst-inspect-1.0 veltrane 2>&1) ||
    fail "gst-inspect-1.0 veltrane with $plugins failed:
$inspect"
  printf '%s\n' "$inspect" | grep -q "Filename  *$plugins/libgstveltrane.so\$" ||
    fail "gst-inspect-1.0 did not load $plugins/libgstveltrane.so:
$inspect"
  inspect=$(cd "$work/elsewhere" && GST_PLUGIN_PATH=$plugins GST_PLUGIN_SYSTEM_PATH_1_0=$system_plugins \
    GST_REGISTRY_1_0=$registry/r.bin gst-inspect-1.0 veltranesrc 2>&1) ||
    fail "gst-inspect-1.0 veltranesrc failed:
$inspect"

  veltrane_at "$host" cameras --json | sed -n 's/.*"name": "\([^"]*\)".*/\1/p' >"$work/cameras"
  [ -s "$work/cameras" ] || fail "$host lists no camera"
  while IFS= read -r camera; do
    rm -rf "$work/grab" "$work/gst.raw" "$work/grab.raw" "$work/snap.raw" "$work/python.raw"
    mkdir -p "$work/grab"
    veltrane_at "$host" grab --camera "$camera" --frames 4 --fps 5 --out "$work/grab/f%02d.raw" >/dev/null
    cat "$work"/grab/f0[0-3].raw >"$work/grab.raw"
    (cd "$work/elsewhere" && GST_PLUGIN_PATH=$plugins GST_PLUGIN_SYSTEM_PATH_1_0=$system_plugins \
      GST_REGISTRY_1_0=$registry/r.bin gst-launch-1.0 -q veltranesrc "camera=$camera" num-buffers=4 ! \
      video/x-raw,framerate=5/1 ! filesink "location=$work/gst.raw") ||
      fail "the pipeline of camera \"$camera\" from $plugins failed"
    cmp "$work/grab.raw" "$work/gst.raw" ||
      fail "camera \"$camera\": the installed element's frames differ from veltrane grab's"

    veltrane_at "$host" snap --camera "$camera" --elapsed-ms 1700 --out "$work/snap.raw" >/dev/null
    (cd "$work/elsewhere" && PYTHONPATH=$prefix/$SDK_PYTHON_DIR CAMERA=$camera OUT=$work/python.raw \
      PREFIX=$prefix "$SDK_PYTHON" -c '
import os
import veltrane
where = os.path.realpath(veltrane.__file__)
if not where.startswith(os.path.realpath(os.environ["PREFIX"]) + "/"):
    raise SystemExit("veltrane was imported from " + where)
with veltrane.Installation().open(os.environ["CAMERA"]) as camera:
    frame = camera.snap_bytes(elapsed_ms=1700)
with open(os.environ["OUT"], "wb") as out:
    out.write(frame.tobytes())
') || fail "import veltrane from $prefix/$SDK_PYTHON_DIR failed"
    cmp "$work/snap.raw" "$work/python.raw" ||
      fail "camera \"$camera\": the installed Python module's frame differs from veltrane snap's"
  done <"$work/cameras"
  echo "the front ends of $prefix make the frames of its veltrane"
}

# Both configurations' trees, as `make install` and `make package` take them;
# 77 (skipped) when the other one has not been built.
other_tree_or_skip() {
  other_tree=$SDK_OTHER_TREE
  if ! [ -f "$other_tree/cmake_install.cmake" ] || ! [ -d "$other_tree/lib/veltrane/modules" ]; then
    echo "the other configuration's tree $other_tree is not built; skipped"
    exit 77
  fi
}

case $test_name in
OutOfTreeSampleAndMovedPrefix)
  prefix=$work/prefix
  install_prefix "$prefix"
  # What users run carries no test hook: no probe or fault injection in the
  # host, the libraries and the modules, no replacement of the global
  # operator new outside the conformance kit's own program, and no header
  # that declares a hook.
  for file in "$prefix/bin/$SDK_HOST_NAME" $(find "$prefix/lib" -type f \( -name '*.so' -o -name '*.so.*' \)); do
    hooks=$(nm -C "$file" | grep -E ' [TtWw] .*(QorProbe|QorAllocatorFault|QorTrace::|InstructionSet|acquireFrameChecked)' || true)
    [ -z "$hooks" ] || fail "$file holds test hooks:
$hooks"
    # (Placement new, an inline of the C++ library, is no replacement.)
    if nm -C "$file" | grep -E ' [TW] operator new' | grep -qv 'void\*)$'; then
      fail "$file replaces the global operator new"
    fi
  done
  nm -C "$prefix/lib/veltrane/veltrane-conform$SDK_SUFFIX" | grep -qE ' [TW] operator new\(unsigned long\)$' ||
    fail "the conformance kit's program counts no allocations"
  if grep -rlE 'QorProbe|QorAllocatorFault|setInconsistencyObserver|acquireFrameChecked|useInstructionSet|lastKernel' "$prefix/include"; then
    fail "the installed headers above declare test hooks"
  fi
  # The sample folder as a driver writer copies it, far from the repository.
  cp -R "$SDK_SAMPLE_SOURCE" "$work/Sample1"
  build_driver "$work/Sample1" "$work/sample-build" "$prefix"
  module=$work/sample-build/QorSample1$SDK_SUFFIX.so
  [ -f "$module" ] || fail "the out-of-tree build made no $module: $(ls "$work/sample-build")"
  exports=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
  [ "$exports" = "DllMain QorModuleMessages " ] || fail "$module exports $exports"
  # The installed pixel library is linked in, and needs nothing at run time.
  nm -C "$module" | grep -q 'veltrane::PixelPlan::apply' ||
    fail "$module holds no code of the pixel library"
  needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(lib\(Qor\|Veltrane\)[^]]*\)\]/\1/p' | sort | tr '\n' ' ')
  [ "$needed" = "libQorBase$SDK_SUFFIX.so.0 libQorFrameGrabber$SDK_SUFFIX.so.0 " ] ||
    fail "$module needs $needed of the framework"
  # Its fast path through the installed library against its checked form.
  build_driver "$SDK_FAST_PATH_CHECK_SOURCE" "$work/fast-path-check" "$prefix" \
    -DSAMPLE_SOURCE="$work/Sample1"
  "$work/fast-path-check/FastPathCheck" "$prefix/share/veltrane/root" ||
    fail "the out-of-tree sample's fast path differs from its checked form"
  expect_defaults "$prefix"
  compare_frames "$prefix/bin/$SDK_HOST_NAME" "$module"

  # The whole prefix moved: nothing in it names where it was installed.
  mkdir -p "$work/moved"
  mv "$prefix" "$work/moved/"
  moved=$work/moved/prefix
  if grep -rlF "$prefix/" "$moved"; then fail "the files above name the old prefix $prefix"; fi
  expect_defaults "$moved"
  compare_frames "$moved/bin/$SDK_HOST_NAME" "$module"
  ;;

OutOfTreeSensorSimulator)
  # The second sample as a driver writer copies it: its folder alone, built
  # with the installed package, its frames those of the in-tree module.
  prefix=$work/prefix
  install_prefix "$prefix"
  cp -R "$SDK_SAMPLE2_SOURCE" "$work/Sample2"
  build_driver "$work/Sample2" "$work/sample2-build" "$prefix"
  module=$work/sample2-build/QorSample2$SDK_SUFFIX.so
  [ -f "$module" ] || fail "the out-of-tree build made no $module: $(ls "$work/sample2-build")"
  exports=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
  [ "$exports" = "DllMain QorModuleMessages " ] || fail "$module exports $exports"
  [ -f "$work/sample2-build/veltrane-root/Drivers/QorSample2/Sample2.cam" ] ||
    fail "the out-of-tree build put no camera definition file beside $module"
  SDK_INTREE_MODULE=$SDK_INTREE_SAMPLE2
  compare_frames "$prefix/bin/$SDK_HOST_NAME" "$module"
  ;;

ModuleOwnTexts)
  prefix=$work/prefix
  install_prefix "$prefix"
  build_driver "$SDK_TEST_MODULE_SOURCE" "$work/testcam" "$prefix"
  own=$work/testcam/SdkTestCam$SDK_SUFFIX.so
  [ -f "$own" ] || fail "no $own: $(ls "$work/testcam")"
  # The same module under the other configuration's name, which this host
  # must pass over.
  mkdir -p "$work/other"
  if [ -n "$SDK_SUFFIX" ]; then other=SdkTestCam.so; else other=SdkTestCamD.so; fi
  cp "$own" "$work/other/$other"

  drivers=$(cd "$work/elsewhere" &&
    VELTRANE_MODULE_PATH="$work/testcam:$work/missing::$work/other" \
      "$prefix/bin/$SDK_HOST_NAME" drivers --json)
  expect_driver "$drivers" "Sample 1 (simulated camera)" "$prefix/lib/veltrane/modules/QorSample1$SDK_SUFFIX.so"
  expect_driver "$drivers" "Sample 2 (sensor simulator)" "$prefix/lib/veltrane/modules/QorSample2$SDK_SUFFIX.so"
  expect_driver "$drivers" "SDK test camera (no pictures)" "$own"
  [ "$(printf '%s\n' "$drivers" | grep -c '"name":')" -eq 3 ] ||
    fail "expected the two samples and the test module alone (not $other):
$drivers"
  ;;

NewDriverProject)
  # new-driver's project as its README has it: built against a moved prefix,
  # run from its build folder beside the installed sample, checked, installed.
  install_prefix "$work/first"
  mkdir -p "$work/moved"
  mv "$work/first" "$work/moved/prefix"
  prefix=$work/moved/prefix
  host=$prefix/bin/$SDK_HOST_NAME
  veltrane_at "$host" new-driver Bars "$work/Bars" >/dev/null
  for file in Bars.cpp Bars.cam CMakeLists.txt README.md; do
    [ -f "$work/Bars/$file" ] || fail "new-driver wrote no $file"
  done
  if veltrane_at "$host" new-driver Bars "$work/Bars" 2>"$work/again.err"; then
    fail "new-driver wrote into an existing folder"
  fi
  grep -q 'folderExistsE' "$work/again.err" || fail "existing folder: $(cat "$work/again.err")"
  if veltrane_at "$host" new-driver 2Bars "$work/other" 2>"$work/name.err"; then
    fail "new-driver took 2Bars as a name"
  fi
  grep -q 'badDriverNameE' "$work/name.err" || fail "bad name: $(cat "$work/name.err")"

  build_driver "$work/Bars" "$work/Bars/build" "$prefix"
  module=$work/Bars/build/Bars$SDK_SUFFIX.so
  [ -f "$module" ] || fail "the project built no $module: $(ls "$work/Bars/build")"
  # Uninstalled: its own data from the build folder, the sample's from the root.
  drivers=$(cd "$work/elsewhere" && VELTRANE_MODULE_PATH="$work/Bars/build" "$host" drivers --json)
  expect_driver "$drivers" "Sample 1 (simulated camera)" "$prefix/lib/veltrane/modules/QorSample1$SDK_SUFFIX.so"
  expect_driver "$drivers" "Bars (new driver)" "$module"
  cameras=$(cd "$work/elsewhere" && VELTRANE_MODULE_PATH="$work/Bars/build" "$host" cameras)
  expect_line "$cameras" "Bars (new driver): 1 camera"
  expect_line "$cameras" "Sample 1 (simulated camera): 3 cameras"
  conform=$(veltrane_at "$host" --module "$module" conform) || fail "conform failed:
$conform"
  printf '%s\n' "$conform" | grep -q '^[0-9]* passed, 0 failed' || fail "conform: $conform"

  # Installed into the prefix: module, definition file and all, found by default.
  run_logged "$work/install-bars.log" cmake --install "$work/Bars/build" --prefix "$prefix"
  [ -f "$prefix/share/veltrane/root/Drivers/Bars/Bars.cam" ] ||
    fail "cmake --install put no Drivers/Bars/Bars.cam into the root"
  cameras=$(veltrane_at "$host" cameras)
  expect_line "$cameras" "Bars (new driver): 1 camera"
  expect_line "$cameras" "Sample 1 (simulated camera): 3 cameras"
  veltrane_at "$host" snap --camera "Bars 8-bit" --elapsed-ms 500 --out "$work/bars.raw" >/dev/null
  [ "$(wc -c <"$work/bars.raw")" -eq 76800 ] || fail "a frame of Bars 8-bit is not 76800 bytes"
  ;;

DriverGuideCommands)
  # Every command of the installed guide's sh blocks, in order, in a folder of
  # their own, against both configurations installed into a moved prefix.
  other_tree=$SDK_OTHER_TREE
  if ! [ -f "$other_tree/cmake_install.cmake" ]; then
    echo "the other configuration's tree $other_tree is not built; skipped"
    exit 77
  fi
  install_prefix "$work/first"
  run_logged "$work/install-other.log" cmake --install "$other_tree" --prefix "$work/first"
  # python3 is the interpreter the module was built for, as on a Debian system.
  mkdir -p "$work/moved" "$work/guide" "$work/python"
  ln -s "$SDK_PYTHON" "$work/python/python3"
  mv "$work/first" "$work/moved/prefix"
  prefix=$work/moved/prefix
  guide=$prefix/share/doc/veltrane/DriverGuide.md
  [ -f "$guide" ] || fail "no $guide"
  awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0 } inside' "$guide" >"$work/guide.sh"
  [ -s "$work/guide.sh" ] || fail "the guide has no sh block"
  (cd "$work/guide" && PREFIX=$prefix PATH=$prefix/bin:$work/python:$PATH GST_REGISTRY=$work/registry.bin \
    GST_PLUGIN_SYSTEM_PATH_1_0=$SDK_GST_SYSTEM_PLUGINS \
    bash -eux "$work/guide.sh") >"$work/guide.log" 2>&1 ||
    { tail -40 "$work/guide.log" >&2; fail "a command of the guide failed (log above)"; }
  grep -q '^[0-9]* passed, 0 failed' "$work/guide.log" || fail "conform did not pass in the guide's run"
  echo "$(grep -c . "$work/guide.sh") commands of the guide ran"
  ;;

BothConfigurations)
  # As `make install` does it: the other configuration's tree into the same
  # prefix.
  other_tree_or_skip
  prefix=$work/prefix
  install_prefix "$prefix"
  run_logged "$work/install-other.log" cmake --install "$other_tree" --prefix "$prefix"
  for file in bin/veltrane bin/veltraneD lib/veltrane/modules/QorSample1.so \
    lib/veltrane/modules/QorSample1D.so lib/libQorBase.so.0 lib/libQorBaseD.so.0 \
    lib/cmake/Veltrane/VeltraneModuleTargets-release.cmake lib/cmake/Veltrane/VeltraneModuleTargets-debug.cmake \
    lib/cmake/Veltrane/VeltraneHostTargets-release.cmake lib/cmake/Veltrane/VeltraneHostTargets-debug.cmake \
    lib/pkgconfig/veltrane.pc lib/pkgconfig/veltraneD.pc; do
    [ -f "$prefix/$file" ] || fail "both configurations installed, but no $file"
  done
  # Each host takes the modules of its own configuration only.
  for variant in "" D; do
    drivers=$(veltrane_at "$prefix/bin/veltrane$variant" drivers --json)
    expect_driver "$drivers" "Sample 1 (simulated camera)" "$prefix/lib/veltrane/modules/QorSample1$variant.so"
    expect_driver "$drivers" "Sample 2 (sensor simulator)" "$prefix/lib/veltrane/modules/QorSample2$variant.so"
    [ "$(printf '%s\n' "$drivers" | grep -c '"name":')" -eq 2 ] ||
      fail "veltrane$variant loads another configuration's module too:
$drivers"
  done
  # Given the other configuration's module, each host refuses it before it
  # loads (a second copy of the framework, or a sanitizer runtime loaded too
  # late), naming the host to load it with.
  for pair in "veltrane QorSample1D debugModuleE veltraneD" "veltraneD QorSample1 releaseModuleE veltrane"; do
    # shellcheck disable=SC2086
    set -- $pair
    if refusal=$(veltrane_at "$prefix/bin/$1" --module "$prefix/lib/veltrane/modules/$2.so" drivers 2>&1); then
      fail "$1 loaded $2.so: $refusal"
    fi
    case $refusal in
    *"load it with $prefix/bin/$4 [$3]"*) ;;
    *) fail "$1 given $2.so: no $3 naming $prefix/bin/$4 in: $refusal" ;;
    esac
  done
  # The copied sample in both build types against the one prefix, each run by
  # its own host, alike to the in-tree module.
  cp -R "$SDK_SAMPLE_SOURCE" "$work/Sample1"
  for type in Release Debug; do
    SDK_CONFIG=$type build_driver "$work/Sample1" "$work/sample-$type" "$prefix"
  done
  readelf -d "$work/sample-Debug/QorSample1D.so" | grep -q 'libQorBaseD\.so\.0' ||
    fail "the Debug module is not linked against the debug libraries"
  readelf -d "$work/sample-Release/QorSample1.so" | grep -q 'libQorBase\.so\.0' ||
    fail "the Release module is not linked against the release libraries"
  compare_frames "$prefix/bin/veltrane" "$work/sample-Release/QorSample1.so"
  compare_frames "$prefix/bin/veltraneD" "$work/sample-Debug/QorSample1D.so"
  ;;

FrontEnds)
  # `make install PREFIX=...`, the prefix moved, and `make package` unpacked:
  # the plug-in and the Python module there are the release builds, and work.
  other_tree_or_skip
  prefix=$work/prefix
  install_prefix "$prefix"
  run_logged "$work/install-other.log" cmake --install "$other_tree" --prefix "$prefix"
  mkdir -p "$work/moved"
  mv "$prefix" "$work/moved/"
  check_front_ends "$work/moved/prefix"

  run_logged "$work/cpack.log" cpack --config "$SDK_BUILD_TREE/CPackConfig.cmake" -B "$work/package" \
    -D "CPACK_INSTALL_CMAKE_PROJECTS=$SDK_BUILD_TREE;Veltrane;ALL;/;$other_tree;Veltrane;ALL;/"
  deb=$(ls "$work"/package/veltrane_*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  for package in python3-numpy "python3 (" libgstreamer1.0-0 libgstreamer-plugins-base1.0-0; do
    case $depends in
    *"$package"*) ;;
    *) fail "$deb: Depends lacks $package: $depends" ;;
    esac
  done
  dpkg-deb -x "$deb" "$work/unpacked"
  check_front_ends "$work/unpacked/usr"
  ;;

DebianPackage)
  # Two packages: veltrane runs alone; veltrane-dev, on it, builds.
  run_logged "$work/cpack.log" cpack --config "$SDK_BUILD_TREE/CPackConfig.cmake" -B "$work/package"
  deb=$(ls "$work"/package/veltrane_*.deb)
  dev=$(ls "$work"/package/veltrane-dev_*.deb)
  for package in "$deb" "$dev"; do
    [ "$(dpkg-deb -f "$package" Version)" = "$SDK_VERSION" ] || fail "$package: version is not $SDK_VERSION"
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  case $depends in
  *libc6*libstdc++6* | *libstdc++6*libc6*) ;;
  *) fail "$deb: Depends lacks the C and C++ runtimes: $depends" ;;
  esac
  [ "$(dpkg-deb -f "$dev" Depends)" = "veltrane (= $SDK_VERSION)" ] ||
    fail "$dev: Depends is \"$(dpkg-deb -f "$dev" Depends)\", not the run-time package of its version"
  dpkg-deb -x "$deb" "$work/runtime"
  dpkg-deb -x "$dev" "$work/dev"
  # What builds never in the run-time package, what runs never in -dev.
  built=$(cd "$work/runtime" && find . \( -name '*.h' -o -name '*.a' -o -name '*.pc' -o -name '*.cmake' \
    -o -name '*.so' -path "./usr/$SDK_LIBDIR/lib*" \) -print)
  [ -z "$built" ] || fail "$deb holds what only builds against it:
$built"
  ran=$(cd "$work/dev" && find . \( -name '*.so.*' -o -path './usr/bin/*' -o -path '*/veltrane/modules/*' \) -print)
  [ -z "$ran" ] || fail "$dev holds what runs:
$ran"
  usr=$work/runtime/usr
  version=$(veltrane_at "$usr/bin/$SDK_HOST_NAME" --version)
  [ "$version" = "veltrane $SDK_VERSION" ] || fail "--version printed \"$version\""
  expect_defaults "$usr"
  compare_frames "$usr/bin/$SDK_HOST_NAME" "$usr/$SDK_LIBDIR/veltrane/modules/QorSample1$SDK_SUFFIX.so"
  for file in "$usr/$SDK_LIBDIR/libQorBase$SDK_SUFFIX.so.0" "$usr/share/doc/veltrane/copyright"; do
    [ -f "$file" ] || fail "$deb lacks $file"
  done
  usr=$work/dev/usr
  for file in "$usr/include/veltrane/Veltrane/Host.h" "$usr/include/veltrane/Qor/SmartPointer.h" \
    "$usr/include/veltrane/Veltrane/Pixels.h" "$usr/$SDK_LIBDIR/libVeltranePixels$SDK_SUFFIX.a" \
    "$usr/$SDK_LIBDIR/cmake/Veltrane/VeltraneConfig.cmake" "$usr/$SDK_LIBDIR/pkgconfig/veltrane$SDK_SUFFIX.pc" \
    "$usr/share/doc/veltrane/DriverGuide.md" "$usr/share/doc/veltrane-dev/copyright"; do
    [ -f "$file" ] || fail "$dev lacks $file"
  done
  [ -L "$usr/$SDK_LIBDIR/libQorBase$SDK_SUFFIX.so" ] || fail "$dev lacks the link libQorBase$SDK_SUFFIX.so"
  # Both unpacked into one tree, as installing both does: the link resolves.
  dpkg-deb -x "$deb" "$work/dev"
  [ -f "$usr/$SDK_LIBDIR/libQorBase$SDK_SUFFIX.so" ] || fail "libQorBase$SDK_SUFFIX.so links to no library"
  ;;

DebianLintian)
  # Debian's own checks over both packages: no error. (Warnings are listed.)
  command -v lintian >/dev/null || { echo "lintian is not installed; skipped"; exit 77; }
  run_logged "$work/cpack.log" cpack --config "$SDK_BUILD_TREE/CPackConfig.cmake" -B "$work/package"
  lintian --tag-display-limit 0 --fail-on error "$work"/package/veltrane_*.deb "$work"/package/veltrane-dev_*.deb ||
    fail "lintian found errors (above)"
  ;;

PkgConfigHost)
  # A host built with pkg-config alone against a moved prefix, run on that
  # prefix's defaults: its drivers, and a frame of every camera.
  install_prefix "$work/prefix"
  mkdir -p "$work/moved"
  mv "$work/prefix" "$work/moved/"
  prefix=$work/moved/prefix
  package=veltrane$SDK_SUFFIX
  export PKG_CONFIG_PATH="$prefix/$SDK_LIBDIR/pkgconfig"
  [ "$(pkg-config --variable=prefix "$package")" -ef "$prefix" ] ||
    fail "$package.pc names the prefix $(pkg-config --variable=prefix "$package"), not $prefix"
  # Word splitting of pkg-config's flags is wanted here.
  # shellcheck disable=SC2046
  run_logged "$work/compile.log" c++ -std=c++20 -o "$work/host" "$SDK_PKG_CONFIG_HOST" \
    $(pkg-config --cflags --libs "$package")
  out=$(cd "$work/elsewhere" && LD_LIBRARY_PATH=$(pkg-config --variable=libdir "$package") "$work/host") ||
    fail "the pkg-config host failed: $out"
  expect_driver "$out" "Sample 1 (simulated camera)" "$prefix/$SDK_LIBDIR/veltrane/modules/QorSample1$SDK_SUFFIX.so"
  veltrane_at "$prefix/bin/$SDK_HOST_NAME" cameras --json | sed -n 's/.*"name": "\([^"]*\)".*/\1/p' >"$work/cameras"
  [ -s "$work/cameras" ] || fail "$prefix lists no camera"
  while IFS= read -r camera; do
    expect_line "$out" "camera $camera: frame"
  done <"$work/cameras"
  ;;

PackageComponents)
  # find_package(Veltrane COMPONENTS ...) gives each component's targets and
  # no other; a driver's needs no nlohmann-json, the host's does.
  install_prefix "$work/prefix"
  mkdir -p "$work/components"
  cat >"$work/components/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(Components LANGUAGES CXX)
find_package(Veltrane REQUIRED COMPONENTS ${WANT})
foreach(target ${PRESENT})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "find_package(Veltrane COMPONENTS ${WANT}) gave no ${target}")
  endif()
endforeach()
foreach(target ${ABSENT})
  if(TARGET ${target})
    message(FATAL_ERROR "find_package(Veltrane COMPONENTS ${WANT}) gave ${target} too")
  endif()
endforeach()
if(WANT MATCHES "Module" AND NOT COMMAND veltrane_add_module)
  message(FATAL_ERROR "find_package(Veltrane COMPONENTS ${WANT}) gave no veltrane_add_module")
endif()
CMAKE
  module_targets="Veltrane::QorBase;Veltrane::QorFrameGrabber;Veltrane::Pixels"
  # components | nlohmann-json findable | targets there | targets not | outcome
  while IFS='|' read -r want json present absent outcome; do
    build=$work/components-$(printf '%s' "$want-$json" | tr -c 'A-Za-z0-9-' '_')
    if cmake -S "$work/components" -B "$build" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json="$json" "-DWANT=$want" "-DPRESENT=$present" \
      "-DABSENT=$absent" >"$build.log" 2>&1; then
      [ "$outcome" = ok ] || { cat "$build.log" >&2; fail "COMPONENTS \"$want\" (no nlohmann-json: $json) configured"; }
    else
      case $outcome in
      ok) cat "$build.log" >&2; fail "COMPONENTS \"$want\" (no nlohmann-json: $json) failed (log above)" ;;
      *) grep -qF -- "$outcome" "$build.log" ||
        { cat "$build.log" >&2; fail "COMPONENTS \"$want\" failed without \"$outcome\" (log above)"; } ;;
      esac
    fi
  done <<TABLE
Module|ON|$module_targets|Veltrane::VeltraneHost|ok
Host|OFF|Veltrane::VeltraneHost|$module_targets|ok
|OFF|$module_targets;Veltrane::VeltraneHost||ok
Host|ON|||nlohmann_json
Module;Viewer|OFF|||no component "Viewer"
TABLE
  ;;

*)
  fail "unknown test $test_name"
  ;;
esac
