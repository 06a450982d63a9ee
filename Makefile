# Everyday entry points. Each installs what is missing first.
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean install uninstall

# Where `make install` puts the program; `make uninstall` removes exactly what it put there.
PREFIX ?= $(HOME)/.local

deps:
	@scripts/install-deps

build: deps
	cmake --preset dev >/dev/null
	cmake --build build/dev -j $(JOBS)

run: build
	@scripts/run-desktop build/dev/stage/bin/marlow-desktop

test: deps
	cmake --preset test >/dev/null
	cmake --build build/test -j $(JOBS)
	scripts/run-tests build/test --durations=20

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
