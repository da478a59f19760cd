# The README's commands. A thin wrapper over scripts/install-deps, CMake and CTest.
JOBS ?= $(shell nproc)
TEST_BUILD ?= build/test
RUN_BUILD ?= build/run
DESKTOP_BIN = $(RUN_BUILD)/desktop/lorq-router-desktop
CONFIGURE_TEST = cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLORQ_SANITIZE=ON -DLORQ_LINE_TABLES_ONLY=ON >/dev/null

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps build build-test run demo test tidy check-no-pch clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORQ_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RUN_BUILD) -j $(JOBS)

build-test: deps
	@$(CONFIGURE_TEST)
	@cmake --build $(TEST_BUILD) -j $(JOBS)

run: build
	@if [ -x $(DESKTOP_BIN) ]; then exec $(DESKTOP_BIN); \
	else echo "lorq-router-desktop is not built yet"; exit 1; fi

# The program against trial services on loopback, in a folder of its own under build/demo.
demo: deps
	@scripts/demo

# Ends with how long the build and the tests took.
test: deps
	@start=$$(date +%s); \
	$(CONFIGURE_TEST) && \
	cmake --build $(TEST_BUILD) -j $(JOBS) || exit 1; \
	built=$$(date +%s); \
	(cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)); code=$$?; \
	end=$$(date +%s); \
	printf 'make test: build %d min %d s, tests %d min %d s\n' \
	  $$(((built - start) / 60)) $$(((built - start) % 60)) $$(((end - built) / 60)) $$(((end - built) % 60)); \
	exit $$code

# clang-tidy over every C++ file (slow; not part of test).
tidy: deps
	@JOBS=$(JOBS) scripts/run-tidy

# Every file of the targets with a precompiled header compiles without it (not part of test).
check-no-pch: deps
	@JOBS=$(JOBS) scripts/check-no-pch

clean:
	rm -rf build
