# calcvault: `make run` builds and starts the program, `make test` runs every
# test, `make bench` runs the benchmarks. Missing Debian packages are installed
# first by scripts/install-deps.sh. `make install` installs the program as a
# desktop calculator (PREFIX, /usr/local by default), `make package` builds its
# Debian package, `make screenshots` retakes the pictures in docs/.
# `make fuzz` builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS; inputs it finds
# go to build-fuzz/corpus/, failing ones to build-fuzz/crashes/ (copy those
# into fuzz/corpus/<target>/ once fixed: `make test` replays that folder).
# Not part of `make test` or CI.
# `make windows-test` cross-builds the Qt-free libraries and their tests for
# Windows (build-windows) and runs them under Wine, first building the cached
# Windows libraries when missing (scripts/windows-toolchain.sh, about 25
# minutes); `make test` runs them too when that cache is ready and says in one
# line that they were skipped when it is not.
# `make windows` builds the Windows program with Qt cross-built from Debian's
# source (scripts/windows-qt.sh, cached like the libraries) and packs it as a
# portable zip and an NSIS installer in build-windows-app/.

SANITIZE ?= 0
ifeq ($(SANITIZE),1)
  BUILD_DIR ?= build-sanitize
  CMAKE_FLAGS += -DCALCVAULT_SANITIZE=ON
else
  BUILD_DIR ?= build
endif
ifdef CI
  CMAKE_FLAGS += -DCALCVAULT_WERROR=ON
endif

JOBS ?= $(shell nproc)
CTEST_JOBS ?= 2

PREFIX ?= /usr/local

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= sealed_stream sealed_reader health_check index_text eval

.PHONY: all deps configure build run test windows windows-test bench fuzz install package screenshots format clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/src/app/calculator

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(CTEST_JOBS) --timeout 600
	@JOBS=$(JOBS) CTEST_JOBS=$(CTEST_JOBS) bash scripts/windows-test.sh --if-ready

windows:
	@JOBS=$(JOBS) bash scripts/windows-build.sh

windows-test:
	@JOBS=$(JOBS) CTEST_JOBS=$(CTEST_JOBS) bash scripts/windows-test.sh

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@for b in $(BUILD_DIR)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; \
	  echo "== $$(basename $$b)"; \
	  "$$b" --benchmark_counters_tabular=true || exit 1; \
	done

fuzz:
	@bash scripts/install-deps.sh --fuzz
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCALCVAULT_FUZZ=ON \
	  -DCALCVAULT_BUILD_GUI=OFF -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/crashes/$$t; \
	  dict=; [ -f fuzz/$$t.dict ] && dict=-dict=fuzz/$$t.dict; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  if $(FUZZ_DIR)/fuzz/fuzz_$$t $$dict -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	      -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/crashes/$$t/ \
	      $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t >$(FUZZ_DIR)/fuzz_$$t.log 2>&1; then \
	    grep -E '^(stat::|Done)' $(FUZZ_DIR)/fuzz_$$t.log; \
	  else \
	    tail -n 60 $(FUZZ_DIR)/fuzz_$$t.log; echo "fuzz_$$t failed: see $(FUZZ_DIR)/fuzz_$$t.log"; exit 1; \
	  fi; \
	done

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX) --strip

package: build
	@cd $(BUILD_DIR) && cpack -G DEB
	@ls $(BUILD_DIR)/*.deb

screenshots: build
	/usr/bin/python3 scripts/screenshots.py $(BUILD_DIR) docs

format:
	@find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-sanitize build-fuzz build-windows build-windows-app
