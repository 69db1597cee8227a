# Quick start: `make demo` runs the host tool against simulated printers,
# `make test` runs every test (native, sanitizers, Wine, a bounded fuzz run).
# Both install what is missing first (Debian).

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

.PHONY: demo test deps native native-asan native-tsan win32 fuzz bench clean

deps:
	@scripts/install-deps.sh

define build_preset
	cmake --preset $(1) >/dev/null
	cmake --build --preset $(1) -j $(JOBS)
endef

demo: deps
	$(call build_preset,native)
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
