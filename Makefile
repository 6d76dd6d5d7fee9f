# calcvault: `make run` builds and starts the program, `make test` runs every
# test, `make bench` runs the benchmarks. Missing Debian packages are installed
# first by scripts/install-deps.sh. `make install` installs the program as a
# desktop calculator (PREFIX, /usr/local by default), `make package` builds its
# Debian package, `make screenshots` retakes the pictures in docs/.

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

.PHONY: all deps configure build run test bench install package screenshots format clean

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

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@for b in $(BUILD_DIR)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; \
	  echo "== $$(basename $$b)"; \
	  "$$b" --benchmark_counters_tabular=true || exit 1; \
	done

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX) --strip

package: build
	@cd $(BUILD_DIR) && cpack -G DEB
	@ls $(BUILD_DIR)/*.deb

screenshots: build
	/usr/bin/python3 scripts/screenshots.py $(BUILD_DIR) docs

format:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-sanitize
