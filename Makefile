# Thin wrapper around CMake: `make` builds the three programs into build/,
# `make test` builds everything and runs every test (also under sanitizers),
# `make install` puts the programs, the man page and the library under
# PREFIX (DESTDIR is honoured), `make uninstall` takes them away again.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD ?= build
# Where the corpus tests look unless KORVEX_CORPUS says otherwise.
DEFAULT_CORPUS := $(abspath ../shared/corpus)

.PHONY: all test check sanitize tsan lint format bench check-corpus clean install uninstall dependencies fuzz
.DEFAULT_GOAL := all

# The archive's checksums are XXH3-64 from Debian's libxxhash-dev (header
# only: the hash is compiled in); the property tests generate their cases
# with RapidCheck, from librapidcheck-dev. As root each is installed when
# missing.
XXHASH_HEADER ?= /usr/include/xxhash.h
RAPIDCHECK_HEADER ?= /usr/include/rapidcheck.h
dependencies:
	@missing=; \
	[ -f $(XXHASH_HEADER) ] || missing="$$missing libxxhash-dev"; \
	[ -f $(RAPIDCHECK_HEADER) ] || missing="$$missing librapidcheck-dev"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing$$missing"; \
	    apt-get install -y $$missing >/dev/null || \
	      { apt-get update >/dev/null && apt-get install -y $$missing >/dev/null; }; \
	  else \
	    echo "korvex needs$$missing: run  sudo apt-get install -y$$missing" >&2; exit 1; \
	  fi; \
	fi

all: dependencies
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

test: all
	ctest --test-dir build --output-on-failure -j $(JOBS)
	@corpus="$${KORVEX_CORPUS:-$(DEFAULT_CORPUS)}"; test -d "$$corpus" || \
	  echo "The corpus tests (label corpus) were skipped: no corpus at $$corpus (set KORVEX_CORPUS)."
	$(MAKE) --no-print-directory sanitize
	$(MAKE) --no-print-directory lint
	$(MAKE) --no-print-directory tsan

check: test

sanitize: dependencies
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON >/dev/null
	cmake --build build-sanitize -j $(JOBS) --target korvex_unit_tests korvex_fuzz_replay korvex_c_api_test
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) -L unit

# The tests that run sessions on several threads (the parallel archives,
# and the library's own threads test) under ThreadSanitizer, optimised so
# that they stay quick. The unit test program of build-tsan holds only the
# files that define these suites.
THREAD_SUITES := Parallel[A-Za-z]*|Library
TSAN_TESTS := ^($(THREAD_SUITES))\.
tsan: dependencies
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TSAN=ON '-DKORVEX_THREAD_SUITES=$(THREAD_SUITES)' >/dev/null
	cmake --build build-tsan -j $(JOBS) --target korvex_unit_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L unit -R '$(TSAN_TESTS)'

# Naming checks (.clang-tidy) over the sources of one program build; the
# compile commands come from a configure of its own in build-lint. Only the
# naming checks count: clang's own warnings on GCC's flags and pragmas (made
# errors by CI's -Werror) are silenced.
CLANG_TIDY ?= clang-tidy
LINT_SOURCES = $(wildcard common/*.cpp engine/*.cpp models/*.cpp media/*.cpp segment/*.cpp library/*.cpp cli/*.cpp)
lint: dependencies
	@command -v $(CLANG_TIDY) >/dev/null || { \
	  if [ "$$(id -u)" = 0 ]; then echo "Installing clang-tidy (make lint)"; \
	    apt-get install -y clang-tidy >/dev/null || { apt-get update >/dev/null && apt-get install -y clang-tidy >/dev/null; }; \
	  else echo "make lint needs clang-tidy: run  sudo apt-get install -y clang-tidy" >&2; exit 1; fi; }
	cmake -S . -B build-lint -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKORVEX_LTO=OFF \
	  -DKORVEX_TESTS=OFF -DKORVEX_BENCH=OFF -DKORVEX_SHARED=OFF >/dev/null
	@echo "clang-tidy: $(words $(LINT_SOURCES)) sources"
	@printf '%s\n' $(LINT_SOURCES) | xargs -P $(JOBS) -n 4 $(CLANG_TIDY) -p build-lint --quiet --extra-arg=-Wno-everything 2>/dev/null

# Lays the sources out as .clang-format says.
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# The fuzz targets under libFuzzer (clang), FUZZ_SECONDS (60) each: see
# tests/fuzz/run. Not part of `make test`, which replays their seeds.
fuzz: dependencies
	tests/fuzz/run

# DESTDIR reaches cmake --install through the environment.
install: all
	cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes exactly what an install into PREFIX puts there: the list comes
# from a trial install into a scratch directory. Only korvex's own
# directories (include/korvex, lib/cmake/korvex) are removed with it.
uninstall:
	@stage=$$(mktemp -d) && trap 'rm -rf "$$stage"' EXIT && \
	DESTDIR="$$stage" cmake --install $(BUILD) --prefix "$(PREFIX)" >/dev/null && \
	cd "$$stage" && \
	find . ! -type d | sed 's|^\.||' | while read -r file; do \
	  if [ -e "$(DESTDIR)$$file" ] || [ -L "$(DESTDIR)$$file" ]; then rm -f "$(DESTDIR)$$file" && echo "removed $(DESTDIR)$$file"; fi; \
	done && \
	find . -depth -type d -name korvex | sed 's|^\.||' | while read -r dir; do \
	  rmdir "$(DESTDIR)$$dir" 2>/dev/null || true; \
	done

bench: all
	bench/run
	bench/plot

clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-lint

# Long: every corpus file at levels 1, 4, 5 and 8 (not part of `make test`).
check-corpus: all
	bench/corpus-roundtrip 1 4 5 8
