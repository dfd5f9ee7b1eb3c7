# The two commands: `make demo` runs the sample on its installation root,
# `make test` runs every test of both configurations, then the threaded ones
# with ThreadSanitizer. Both install what the build needs first: the demo
# only what it builds, the tests everything.
# `make install PREFIX=DIR` and `make package` deliver both configurations
# (the front ends, GStreamer plug-in and Python module, in release only);
# `make docs` renders the API reference of the installed headers.

# What the libraries, the sample module and root and veltrane need.
DEMO_PACKAGES := cmake ninja-build g++ libtomlplusplus-dev libpng-dev libdeflate-dev nlohmann-json3-dev \
                 pybind11-dev python3-numpy python3-dev libturbojpeg0-dev libtiff-dev python3-tifffile \
                 chromium libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools \
                 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
# Everything: tests, fuzzers, benchmarks and every front end besides.
# libaravis-0.8-0 ships a GStreamer plug-in: the element's tests must pass
# beside it. The Aravis tools and its Python binding are the camera bridge's
# peers; the device monitor comes with the base plug-ins' apps. ImageJ reads
# the TIFF stacks back, on a virtual display (under a second).
PACKAGES := $(DEMO_PACKAGES) pkg-config libgtest-dev libbenchmark-dev clang libclang-rt-14-dev \
            dpkg-dev python3-pytest python3-mypy libaravis-0.8-0 aravis-tools aravis-tools-cli \
            gir1.2-aravis-0.8 python3-gi gstreamer1.0-plugins-base-apps lintian doxygen \
            libtiff-tools imagej xvfb
PRESETS := release debug
# Debian's interpreter, for which the Python module is built.
PYTHON := /usr/bin/python3
# What make demo builds and shows.
DEMO_TARGETS := veltrane veltrane_python gstveltrane QorSample2

.PHONY: all deps demo-deps build test install package docs demo bench fuzz clean

all: build

# $(call install,PACKAGE...): apt-get installs those missing when run as
# root; otherwise the line to run is printed.
define install
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:" $$missing; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing packages; install them with:"; \
	    echo "  sudo apt-get install -y" $$missing; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install,$(PACKAGES))

demo-deps:
	$(call install,$(DEMO_PACKAGES))

build: deps
	@for p in $(PRESETS); do \
	  cmake --preset $$p >/dev/null && cmake --build --preset $$p || exit 1; done

# Then the threaded tests of the library and the front ends with
# ThreadSanitizer, in a tree that builds only them and what they run. Its
# runtime needs a fixed address layout on kernels with more address
# randomisation than it knows: setarch -R where the machine allows it.
test: build
	@for p in $(PRESETS); do \
	  echo "== $$p tests"; ctest --preset $$p --output-on-failure -j $$(nproc) || exit 1; done
	@echo "== tsan tests"; \
	cmake --preset tsan >/dev/null && cmake --build --preset tsan || exit 1; \
	fixed=$$(setarch $$(uname -m) -R true 2>/dev/null && echo "setarch $$(uname -m) -R"); \
	$$fixed ctest --preset tsan --output-on-failure -j $$(nproc)

PREFIX ?= /usr/local

# Both configurations into PREFIX: veltrane and veltraneD, the libraries and
# modules of each, the sample root, headers and the CMake package, and the
# release configuration's GStreamer plug-in and Python module.
install: build
	cmake --install build/release --prefix "$(PREFIX)"
	cmake --install build/debug --prefix "$(PREFIX)"

# The Debian packages of both configurations in build/package/: veltrane
# (what runs) and veltrane-dev (what builds against it), checked by Lintian.
# Debian's layout puts the libraries in the multiarch folder, which the
# build trees (laid out as /usr/local is) do not: the packages are built
# from trees of their own, build/package-release and build/package-debug,
# with what a package holds and no tests. The API reference goes into
# veltrane-dev when build/docs holds it (make docs first).
MULTIARCH = $(shell dpkg-architecture -qDEB_HOST_MULTIARCH)
package: deps
	@set -e; for p in $(PRESETS); do \
	  cmake --preset $$p -B build/package-$$p -DQOR_DEMO_ONLY=ON \
	    -DCMAKE_INSTALL_LIBDIR=lib/$(MULTIARCH) >/dev/null; \
	  cmake --build build/package-$$p; done
	rm -f build/package/veltrane_*.deb build/package/veltrane-dev_*.deb
	cpack --config build/package-release/CPackConfig.cmake -B "$(CURDIR)/build/package" \
	  -D "CPACK_INSTALL_CMAKE_PROJECTS=$(CURDIR)/build/package-release;Veltrane;ALL;/;$(CURDIR)/build/package-debug;Veltrane;ALL;/"
	lintian --fail-on error build/package/veltrane_*.deb build/package/veltrane-dev_*.deb

# The API reference of the installed headers, from Doxygen, in build/docs/
# (build/docs/html/index.html); make install and make package install it
# under share/doc/veltrane/api/ once it is there. Any warning (a public
# name left undocumented among them) fails.
docs: deps
	@cmake --preset release >/dev/null
	cmake --build --preset release --target docs

VELTRANE := build/release/bin/veltrane
DEMO_SNAPS := out/grey-8-bit-2000ms.png out/grey-8-bit-offset-96.png out/grey-8-bit-gain-2.png \
              out/colour-gain-1,2,1-offset-0,0,64.png

# The sample on the installation root the build prepared
# (build/release/share/veltrane/root):
# its drivers and cameras, a snap of every camera, offset, gain and scrolling
# shown on single frames, and a scrolling sequence tiled into one sheet.
# It builds veltrane and what it loads, nothing else: a fresh tree is
# configured without tests, fuzzers and benchmarks (QOR_DEMO_ONLY), one that
# has them keeps them. Under out/ it replaces its own files only.
demo: demo-deps
	@full=$$(test -f build/release/CTestTestfile.cmake && echo OFF || echo ON); \
	cmake --preset release -DQOR_DEMO_ONLY=$$full >/dev/null && \
	cmake --build --preset release --target $(DEMO_TARGETS)
	@mkdir -p out/grab
	@set -e; v=$(VELTRANE); \
	echo; echo "== veltrane drivers"; $$v drivers; \
	echo; echo "== veltrane cameras"; $$v cameras; \
	echo; echo "== veltrane check"; $$v check; \
	echo; echo "== veltrane snap, every camera"; \
	cams=$$($$v cameras --json | sed -n 's/.*"name": "\([^"]*\)".*/\1/p'); \
	snaps=$$(echo "$$cams" | while IFS= read -r cam; do \
	  echo "out/$$(echo "$$cam" | tr 'A-Z ' 'a-z-').png"; done); \
	echo "$$cams" | while IFS= read -r cam; do \
	  $$v snap --camera "$$cam" --out "out/$$(echo "$$cam" | tr 'A-Z ' 'a-z-').png" || exit 1; \
	done; \
	echo; echo "== veltrane snap: scrolled, offset, gain"; \
	$$v snap --camera "Grey 8-bit" --elapsed-ms 2000 --out out/grey-8-bit-2000ms.png; \
	$$v snap --camera "Grey 8-bit" --offset 96 --out out/grey-8-bit-offset-96.png; \
	$$v snap --camera "Grey 8-bit" --gain 2 --out out/grey-8-bit-gain-2.png; \
	$$v snap --camera "Colour" --gain 1,2,1 --offset 0,0,64 --out out/colour-gain-1,2,1-offset-0,0,64.png; \
	echo; echo "== veltrane grab"; \
	$$v grab --camera "Colour" --frames 9 --fps 5 --out out/grab/frame%02d.png --sheet out/sheet.png; \
	echo; echo "== python3 python/examples/snap_and_grab.py"; \
	PYTHONPATH=build/release/python $(PYTHON) python/examples/snap_and_grab.py out/python-colour.png; \
	echo; echo "== veltrane view, in headless Chromium"; \
	VELTRANE=$$v VELTRANE_ROOT=build/release/share/veltrane/root \
	  VELTRANE_MODULE=build/release/lib/veltrane/modules/QorSample1.so \
	  $(PYTHON) -B tests/View/browser_test.py --screenshots out/view; \
	echo; echo "== gst-launch-1.0 veltranesrc: the colour camera into PNG frames"; \
	mkdir -p out/gst; \
	GST_PLUGIN_PATH=build/release/lib/gstreamer-1.0 \
	  GST_PLUGIN_SYSTEM_PATH=build/release/lib/gstreamer-1.0-demo \
	  GST_REGISTRY=build/release/gst-registry-demo.bin \
	  gst-launch-1.0 -q veltranesrc camera=Colour num-buffers=9 ! video/x-raw,framerate=5/1 ! \
	  videoconvert ! pngenc ! multifilesink location=out/gst/frame%02d.png; \
	echo "out/gst/frame00.png ... frame08.png: 9 frames of camera \"Colour\" at 5 frames a second"; \
	echo; echo "== veltrane snap: Sample 2, the sensor simulator, from its own folder"; \
	s2=build/release/lib/veltrane/sample2/QorSample2.so; \
	$$v --module $$s2 snap --camera "Mono12 1920x1080" --elapsed-ms 500 --out out/sample2-mono12.png; \
	$$v --module $$s2 snap --camera "BayerRG8 1280x1024" --elapsed-ms 500 --out out/sample2-bayer.png; \
	$$v --module $$s2 snap --camera "RGB8 640x480" --elapsed-ms 500 --out out/sample2-rgb.png; \
	echo; echo "== veltrane grab: Sample 2's 1920 x 1080 camera recorded into a TIFF stack with its metadata"; \
	$$v --module $$s2 grab --camera "Mono12 1920x1080" --frames 30 --fps 30 --stack out/sample2-stack.tif \
	  --metadata out/sample2-stack.jsonl; \
	head -n 1 out/sample2-stack.jsonl; \
	echo; echo "The pictures it wrote under out/:"; \
	for f in $$snaps $(DEMO_SNAPS) out/grab/frame0[0-8].png out/sheet.png out/python-colour.png out/view/view-*.png out/gst/frame0[0-8].png out/sample2-*.png out/sample2-stack.tif out/sample2-stack.jsonl; do echo "  $$f"; done

# Frame synthesis beside memcpy of the same frame bytes, in the release build:
# the table on the terminal, Google Benchmark's JSON in build/release/bench.json.
# BENCH_ARGS go to the benchmark, for instance on a busy machine
#   make bench BENCH_ARGS='--benchmark_repetitions=5 --benchmark_filter=1920x1080'
bench: deps
	@cmake --preset release >/dev/null && cmake --build --preset release
	build/release/bin/FrameSynthesisBenchmark --benchmark_out=build/release/bench.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	PYTHONPATH=build/release/python $(PYTHON) python/bench/snap_benchmark.py \
	  --synthesis build/release/bin/FrameSynthesisBenchmark --out build/release/bench-python.json
	build/release/bin/VeltraneSrcBenchmark --benchmark_out=build/release/bench-gstreamer.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	build/release/bin/CameraFileBenchmark --benchmark_out=build/release/bench-camera-file.json \
	  --benchmark_out_format=json
	build/release/bin/RecordBenchmark --benchmark_out=build/release/bench-record.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	build/release/bin/PngBenchmark --benchmark_out=build/release/bench-png.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	$(PYTHON) -B bench/View/view_benchmark.py build/release/bin/veltrane \
	  build/release/lib/veltrane/modules/QorSample1.so --out build/release/bench-view.json
	build/release/bin/SensorBenchmark --benchmark_out=build/release/bench-sensor.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	build/release/bin/TiffStackBenchmark --benchmark_out=build/release/bench-tiff.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	$(PYTHON) -B bench/Serve/serve_benchmark.py build/release/bin/veltrane \
	  build/release/lib/veltrane/modules/QorSample1.so --out build/release/bench-serve.json

FUZZ_SECONDS ?= 60

# Each fuzz target for FUZZ_SECONDS seconds, in the clang build with libFuzzer.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target fuzzers
	fuzz/run-fuzzers.sh $(FUZZ_SECONDS)

# The build trees only: out/ holds the user's files beside the demo's.
clean:
	rm -rf build
