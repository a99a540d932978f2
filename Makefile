# Thin wrapper around CMake: `make` builds the three programs into build/,
# `make test` builds everything and runs every test (also under sanitizers).
JOBS ?= $(shell nproc)

.PHONY: all test check sanitize bench check-corpus clean dependencies
.DEFAULT_GOAL := all

# The archive's checksums are XXH3-64 from Debian's libxxhash-dev (header
# only: the hash is compiled in). As root it is installed when missing.
XXHASH_HEADER ?= /usr/include/xxhash.h
dependencies:
	@if [ ! -f $(XXHASH_HEADER) ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing libxxhash-dev (the archive checksums)"; \
	    apt-get install -y libxxhash-dev >/dev/null || \
	      { apt-get update >/dev/null && apt-get install -y libxxhash-dev >/dev/null; }; \
	  else \
	    echo "korvex needs libxxhash-dev: run  sudo apt-get install -y libxxhash-dev" >&2; exit 1; \
	  fi; \
	fi

all: dependencies
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

test: all
	ctest --test-dir build --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory sanitize

check: test

sanitize: dependencies
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON >/dev/null
	cmake --build build-sanitize -j $(JOBS) --target korvex_unit_tests
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) -L unit

bench: all
	bench/run

clean:
	rm -rf build build-sanitize

# Long: every corpus file at levels 4, 5 and 8 (not part of `make test`).
check-corpus: all
	bench/corpus-roundtrip 4 5 8
