# User-facing commands. Everything real lives in scripts/ and CMake presets.
.PHONY: all deps build test windows bench fuzz format lint run clean

PRESET ?= dev
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/tevrolan-ccache
# Debug info carries the build folder; hashing it would defeat the cache for
# a fresh clone in another folder.
export CCACHE_NOHASHDIR := 1

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

test: deps
	@scripts/test.sh

# The Windows cross build: its dependencies (built once into a cache), then the
# whole code base and its tests as Windows executables in build/windows.
windows: deps
	@scripts/windows-deps.sh
	cmake --preset windows >/dev/null
	cmake --build --preset windows

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target benchmarks
	@scripts/bench.sh build/release

# Every libFuzzer target for FUZZ_SECONDS each (clang, the `fuzz` preset).
FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/fuzz.sh $(FUZZ_SECONDS)

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

# clang-tidy needs one compile command per source: a configuration of its own
# without the unity build (configured only; nothing is built there).
lint: deps
	cmake --preset $(PRESET) -B build/lint -DTEV_UNITY_BUILD=OFF >/dev/null
	@scripts/lint.sh build/lint

# The application from the release build, with devcore (the development
# seed) as its core and a data folder of its own under the build folder
# unless DATA_DIR names one; without a display it runs headless and prints
# the address to open.
DATA_DIR ?= $(CURDIR)/build/release/run-data
run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target tevrolan
	@scripts/run.sh build/release/bin/Tevrolan "$(DATA_DIR)" $(ARGS)

clean:
	rm -rf build
