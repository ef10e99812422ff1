# Everything sets itself up: `make test` and `make demo` on a fresh machine
# bootstrap the toolchain (cached outside the repository) and then build.

SHELL := /bin/bash
ROOT := $(abspath .)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
PY314 := $(ROOT)/.venv-3.14/bin/python
PY314T := $(ROOT)/.venv-3.14t/bin/python
VENV3146T := $(ROOT)/.venv-3.14.6t
PY3146T := $(VENV3146T)/bin/python
PYTEST_ARGS ?=

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

FUZZ_RUNS ?= 1000000
JSON_FUZZ_RUNS ?= 200000
FUZZ_SECONDS ?= 600

.PHONY: all bootstrap build build-314 build-314t native-tests test test-313t test-314 test-314t test-3146t \
	install-test conformance demo clean bench bench-releases bench-smoke sanitize tsan fuzz fuzz-smoke fuzz-coverage

all: build

# A step of make test runs its recipe, NAME.run, in a make of its own under
# scripts/test-step, which says when it starts and how it ends (there only;
# run by hand, a step just runs). The prerequisites stay on NAME.
step = +@scripts/test-step $(1) $(MAKE) --no-print-directory $(1).run

bootstrap:
	$(call step,$@)
bootstrap.run:
	@scripts/bootstrap

# Installs the package layer and the module into a free-threaded venv
# (incremental: the CMake build directory under build/ is kept between runs).
define install_into
	@echo "[build] _quelta_ext for $$($(1) -c 'import sys; print(sys.version.split()[0])')t"
	@set -o pipefail; $(1) -m pip install -q --root-user-action=ignore --no-build-isolation --no-deps . 2>&1 \
	    | { grep -v -e '^WARNING: Location' || true; }
	@$(1) -c 'import _quelta_ext, sys; assert not sys._is_gil_enabled(), "the GIL came back on import"'
endef

# .venv: CPython 3.13t.
build: bootstrap
	$(call step,$@)
build.run:
	$(call install_into,$(PY))

# .venv-3.14t: the free-threaded CPython 3.14.
build-314t: bootstrap
	$(call step,$@)
build-314t.run:
	$(call install_into,$(PY314T))

# The same sources against CPython 3.14's headers; the module goes where the
# .venv-3.14 launcher looks for it, renamed over the old one, so that a
# process running on .venv-3.14 keeps the module it loaded.
build-314: bootstrap
	$(call step,$@)
build-314.run:
	@echo "[build] _quelta_ext for $$($(PY314) -c 'import sys; print(sys.version.split()[0])')"
	@cmake -S . -B build/py314 -G Ninja -DPython_EXECUTABLE=$(PY314) \
	    -DQUELTA_EXTRA_INCLUDES="$$(dirname "$$($(PY314) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')")" >/dev/null
	@cmake --build build/py314 --target _quelta_ext
	@for so in build/py314/_quelta_ext*.so; do scripts/install-if-changed "$$so" ".venv-3.14/ext/$${so##*/}"; done

native-tests: bootstrap
	$(call step,$@)
native-tests.run:
	@cmake -S . -B build/native -G Ninja -DQUELTA_BUILD_TESTS=ON -DPython_EXECUTABLE=$(PY) >/dev/null
	@cmake --build build/native --target quelta_native_tests quelta_embedded_tests
	@set -o pipefail; cd build/native && ctest --output-on-failure -j$(JOBS) | tail -n 3

test-313t: build
	$(call step,$@)
test-313t.run:
	@echo "[test] $$($(PY) -VV | head -n1)"
	@$(PY) -m pytest -q -p no:cacheprovider tests $(PYTEST_ARGS)

test-314: build-314
	$(call step,$@)
test-314.run:
	@echo "[test] $$($(PY314) -VV | head -n1)"
	@$(PY314) -m pytest -q -p no:cacheprovider tests $(PYTEST_ARGS)

test-314t: build-314t
	$(call step,$@)
test-314t.run:
	@echo "[test] $$($(PY314T) -VV | head -n1)"
	@$(PY314T) -m pytest -q -p no:cacheprovider tests $(PYTEST_ARGS)

# The thread and stack suites on CPython 3.14.6t with the module built for
# .venv-3.14t's 3.14.7t, as a user meets it after a bugfix upgrade of the
# interpreter under a built module: .venv-3.14.6t imports the module from its
# ext/, where scripts/other-release links .venv-3.14t's, and the package from
# python/.
test-3146t: build-314t
	$(call step,$@)
test-3146t.run:
	@scripts/other-release $(PY314T) $(VENV3146T)
	@$(PY3146T) -m pytest -q -p no:cacheprovider tests/threads tests/messages/test_stack.py $(PYTEST_ARGS)

# A clone of HEAD installed with pip into a new venv without protobuf,
# offline, then the README's "Using it" run with it, on each free-threaded
# interpreter. Its own step, not the suites': it builds the module once
# more, and only the free-threaded interpreters have a venv here.
install-test: build build-314t
	$(call step,$@)
install-test.run:
	@echo "[test] pip install of a clone of HEAD into a new venv, then the README"
	@QUELTA_INSTALL_TEST=1 $(PY) -m pytest -q -p no:cacheprovider tests/install
	@QUELTA_INSTALL_TEST=1 $(PY314T) -m pytest -q -p no:cacheprovider tests/install

# Every test step, each after the builds it needs. The steps are independent
# of one another, and most run one process at a time: TEST_JOBS of them run
# side by side (by default four on eight cores or more, two on two to seven,
# one on one), each one's output printed whole as it ends, a line as each
# step (builds included) starts and ends. The longest, the sanitizer suite,
# goes first. A failed step stops none of the others (-k); the run fails and
# its summary names what failed and what could not run.
TEST_STEPS := sanitize fuzz-smoke test-313t test-314t test-314 test-3146t native-tests install-test conformance \
	bench-smoke
.PHONY: $(addsuffix .run,bootstrap build build-314 build-314t $(TEST_STEPS))
TEST_JOBS ?= $(shell n=$(JOBS); if [ $$n -ge 8 ]; then echo 4; elif [ $$n -ge 2 ]; then echo 2; else echo 1; fi)

test:
	@rm -rf build/test-steps && mkdir -p build/test-steps
	@export QUELTA_TEST_STATUS=$(ROOT)/build/test-steps QUELTA_TEST_LINES_FD=9; \
	    $(MAKE) --no-print-directory -k -j$(TEST_JOBS) --output-sync=target $(TEST_STEPS) 9>&1; \
	    status=$$?; scripts/test-step --summary $(TEST_STEPS) || status=1; exit $$status

# Google's conformance suite on the three interpreters: the runner is built
# from Debian's protobuf source package (cached outside the repository), the
# testee is conformance/testee.py, the expected failures are in
# conformance/failure_list.txt.
conformance: build build-314t build-314
	$(call step,$@)
conformance.run:
	@scripts/conformance $(PY) $(PY314T) $(PY314)

demo: build
	@$(PY) examples/demo.py

# The benchmark suite against Google's protobuf on the three interpreters, thread
# scaling, then the charts: tables on stdout, files in bench/results/.
bench: build build-314t build-314
	@bench/run

# A module built on one bugfix release, loaded by another: on CPython 3.14.6t,
# 8-thread from_binary and to_binary with the module built for 3.14.6t
# (build/py3146t) beside the one .venv-3.14t holds, built for 3.14.7t.
bench-releases: build-314t
	@cmake -S . -B build/py3146t -G Ninja -DPython_EXECUTABLE=$(PY3146T) >/dev/null
	@cmake --build build/py3146t --target _quelta_ext
	@$(PY3146T) bench/releases.py build/py3146t "$$($(PY314T) -c 'import _quelta_ext; print(_quelta_ext.__file__)')"

# Every workload once on tiny data, charts included, so the suite never rots;
# its numbers mean nothing and decide nothing.
bench-smoke: build build-314t build-314
	$(call step,$@)
bench-smoke.run:
	@bench/run --smoke

# The whole Python suite on 3.13t against a build of the module with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize; .venv's
# module is left alone), leaks checked at exit.
sanitize: bootstrap
	$(call step,$@)
sanitize.run:
	@scripts/sanitize $(PYTEST_ARGS)

# The thread suites (tests/threads) on a free-threaded CPython 3.14 built with
# ThreadSanitizer (once, into the cache; .venv-3.14t-tsan runs pytest on it)
# against a build of the module with it (build/tsan): any report fails the
# run. Run by hand, like fuzz; not part of test.
tsan:
	@scripts/tsan $(PYTEST_ARGS)

# The fuzzers of the binary parser and of the JSON reader: a bounded,
# deterministic run of FUZZ_RUNS (binary) and JSON_FUZZ_RUNS (JSON) inputs; a
# long run of FUZZ_SECONDS each on every core that prints inputs per second
# and the coverage reached; the coverage reports alone. The seeds are made
# with the module in .venv.
fuzz-smoke: build
	$(call step,$@)
fuzz-smoke.run:
	@scripts/fuzz smoke $(FUZZ_RUNS) $(JSON_FUZZ_RUNS)

fuzz: build
	@scripts/fuzz run $(FUZZ_SECONDS)

fuzz-coverage: build
	@scripts/fuzz coverage

clean:
	rm -rf build
