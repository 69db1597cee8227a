# Quick start: `make demo` runs the host tool against simulated printers,
# `make test` runs every test (native, sanitizers, Wine, a bounded fuzz run).
# Both install what is missing first (Debian): the demo only what it needs.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

.PHONY: demo test deps deps-demo native native-asan native-tsan win32 fuzz bench clean

deps:
	@scripts/install-deps.sh

deps-demo:
	@scripts/install-deps.sh demo

# Tests are switched on again here: `make demo` may have built without them.
define build_preset
	cmake --preset $(1) -DQEN_TESTS=ON >/dev/null
	cmake --build --preset $(1) -j $(JOBS)
endef

# The native module and the host tool only: no tests, no benchmarks.
demo: deps-demo
	cmake --preset native -DQEN_TESTS=OFF >/dev/null
	cmake --build --preset native -j $(JOBS) --target qenusb
	build/native/qenusb demo

native: deps
	$(call build_preset,native)
	ctest --preset native -j $(JOBS)

native-asan: deps
	$(call build_preset,native-asan)
	ctest --preset native-asan -j $(JOBS)

native-tsan: deps
	$(call build_preset,native-tsan)
	ctest --preset native-tsan -j $(JOBS)

win32: deps
	$(call build_preset,win32)
	ctest --preset win32

fuzz: deps
	$(call build_preset,fuzz)
	scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

test: native native-asan native-tsan win32 fuzz

bench: deps
	$(call build_preset,native)
	build/native/qen_bench

clean:
	rm -rf build
