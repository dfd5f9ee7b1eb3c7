# The two commands: `make demo` runs the sample on its installation root,
# `make test` runs every test of both configurations. Both install what the
# build needs first.

PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev \
            libtomlplusplus-dev libpng-dev clang libclang-rt-14-dev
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

FUZZ_SECONDS ?= 60

# Each fuzz target for FUZZ_SECONDS seconds, in the clang build with libFuzzer.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target fuzzers
	fuzz/run-fuzzers.sh $(FUZZ_SECONDS)

clean:
	rm -rf build out
