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

lint: build
	@scripts/lint.sh build/$(PRESET)

run:
	@echo "The desktop application is not assembled yet; 'make test' builds and tests the libraries." >&2
	@exit 1

clean:
	rm -rf build
