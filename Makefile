# The two commands: `make demo` runs the sample on its installation root,
# `make test` runs every test of both configurations. Both install what the
# build needs first.

PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev \
            libtomlplusplus-dev libpng-dev nlohmann-json3-dev clang libclang-rt-14-dev \
            libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools \
            gstreamer1.0-plugins-base gstreamer1.0-plugins-good
PRESETS := release debug

.PHONY: all deps build test demo bench fuzz clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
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

build: deps
	@for p in $(PRESETS); do \
	  cmake --preset $$p >/dev/null && cmake --build --preset $$p || exit 1; done

test: build
	@for p in $(PRESETS); do \
	  echo "== $$p tests"; ctest --preset $$p --output-on-failure -j $$(nproc) || exit 1; done

VELTRANE := build/release/bin/veltrane

# The sample on the installation root the build prepared (build/release/root):
# its drivers and cameras, a snap of every camera, offset, gain and scrolling
# shown on single frames, and a scrolling sequence tiled into one sheet.
demo: deps
	@cmake --preset release >/dev/null && cmake --build --preset release
	@rm -rf out && mkdir -p out/grab
	@set -e; v=$(VELTRANE); \
	echo; echo "== veltrane drivers"; $$v drivers; \
	echo; echo "== veltrane cameras"; $$v cameras; \
	echo; echo "== veltrane check"; $$v check; \
	echo; echo "== veltrane snap, every camera"; \
	$$v cameras --json | sed -n 's/.*"name": "\([^"]*\)".*/\1/p' | while IFS= read -r cam; do \
	  $$v snap --camera "$$cam" --out "out/$$(echo "$$cam" | tr 'A-Z ' 'a-z-').png" || exit 1; \
	done; \
	echo; echo "== veltrane snap: scrolled, offset, gain"; \
	$$v snap --camera "Grey 8-bit" --elapsed-ms 2000 --out out/grey-8-bit-2000ms.png; \
	$$v snap --camera "Grey 8-bit" --offset 96 --out out/grey-8-bit-offset-96.png; \
	$$v snap --camera "Grey 8-bit" --gain 2 --out out/grey-8-bit-gain-2.png; \
	$$v snap --camera "Colour" --gain 1,2,1 --offset 0,0,64 --out out/colour-gain-1,2,1-offset-0,0,64.png; \
	echo; echo "== veltrane grab"; \
	$$v grab --camera "Colour" --frames 9 --fps 5 --out out/grab/frame%02d.png --sheet out/sheet.png; \
	echo; echo "== gst-launch-1.0 veltranesrc: the colour camera into PNG frames"; \
	mkdir -p out/gst; \
	GST_PLUGIN_PATH=build/release/lib/gstreamer-1.0 GST_REGISTRY=build/release/gst-registry.bin \
	  gst-launch-1.0 -q veltranesrc camera=Colour num-buffers=9 ! video/x-raw,framerate=5/1 ! \
	  videoconvert ! pngenc ! multifilesink location=out/gst/frame%02d.png; \
	echo "out/gst/frame00.png ... frame08.png: 9 frames of camera \"Colour\" at 5 frames a second"; \
	echo; echo "The pictures are under out/:"; \
	find out -name '*.png' | sort | sed 's/^/  /'

# Frame synthesis beside memcpy of the same frame bytes, in the release build:
# the table on the terminal, Google Benchmark's JSON in build/release/bench.json.
# BENCH_ARGS go to the benchmark, for instance on a busy machine
#   make bench BENCH_ARGS='--benchmark_repetitions=5 --benchmark_filter=1920x1080'
bench: deps
	@cmake --preset release >/dev/null && cmake --build --preset release
	build/release/bin/FrameSynthesisBenchmark --benchmark_out=build/release/bench.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	build/release/bin/VeltraneSrcBenchmark --benchmark_out=build/release/bench-gstreamer.json \
	  --benchmark_out_format=json $(BENCH_ARGS)

FUZZ_SECONDS ?= 60

# Each fuzz target for FUZZ_SECONDS seconds, in the clang build with libFuzzer.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target fuzzers
	fuzz/run-fuzzers.sh $(FUZZ_SECONDS)

clean:
	rm -rf build out
