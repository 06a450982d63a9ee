# Everyday entry points. Each installs what is missing first.
JOBS ?= $(shell nproc)

.PHONY: deps lint-deps build run test bench lint lint-format clean install uninstall

# Where `make install` puts the program; `make uninstall` removes exactly what it put there.
PREFIX ?= $(HOME)/.local

deps:
	@scripts/install-deps

# Only what the lints need (node, npm, shellcheck, clang-format, the page lint): no model server
# or speech recogniser is built for a lint.
lint-deps:
	@scripts/install-deps --lint-only

build: deps
	cmake --preset dev >/dev/null
	cmake --build build/dev -j $(JOBS)

run: build
	@scripts/run-desktop build/dev/stage/bin/marlow-desktop

test: deps
	cmake --preset test >/dev/null
	cmake --build build/test -j $(JOBS)
	scripts/run-tests build/test --durations=20

# Every lint the suite runs, without a build: eslint over the pages, shared modules, injected
# scripts, renderer and sidecars; the pages' load order and imports; the sidecars' one child runner;
# shellcheck over the shell scripts; the C++ layout under .clang-format; no message naming the
# Mac (each lint test under tests/lint/ is picked up by itself); the floors of src/.
lint: lint-deps
	node --test $(sort $(wildcard tests/lint/*.test.mjs))
	scripts/check-layers -q src

# Only the C++ layout: lists the files clang-format would change (`scripts/check-format --fix`
# changes them).
lint-format: lint-deps
	scripts/check-format

bench: deps
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	scripts/run-bench build/bench

install: build
	cmake --install build/dev --prefix "$(PREFIX)"

uninstall:
	@scripts/uninstall "$(PREFIX)"

clean:
	rm -rf build
