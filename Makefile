# `make demo` and `make test` each set up what they need from a clean clone.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
# torch is pinned for tests to the CPU build this machine keeps on disk.
TEST_DEPS := pytest
BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=2.12" "numpy>=1.24"

.PHONY: demo test bench build system-deps clean

system-deps:
	@[ -f /usr/include/openssl/evp.h ] || { \
	  command -v apt-get >/dev/null && (apt-get update -qq && apt-get install -y -qq libssl-dev) ; }
	@$(PYTHON) -c "import venv, ensurepip" 2>/dev/null || { \
	  command -v apt-get >/dev/null && (apt-get update -qq && apt-get install -y -qq python3-venv) ; }

$(VENV)/.deps: pyproject.toml Makefile | system-deps
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(BUILD_DEPS) $(TEST_DEPS)
	touch $@

build: $(VENV)/.deps
	$(PIP) install -q --no-build-isolation --no-deps .

demo: build
	$(PY) examples/demo.py

test: build
	$(VENV)/bin/pytest -q

bench: build
	for b in bench/*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)
