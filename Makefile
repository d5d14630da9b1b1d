# Roamlet: `make run` and `make test` are all a new user types (as root on Debian 12).
SHELL := /bin/bash
JOBS ?= 2
# Debian's Emscripten needs Debian's node modules (acorn) at -O2.
export NODE_PATH := /usr/share/nodejs
# Compiler output and progress, not every directory that cmake's own make enters (it inherits this).
MAKEFLAGS += --no-print-directory

.PHONY: all deps build native wasm fuzz web host relay test bench run run-relay run-relay-cluster clean

all: build

deps:
	@tools/install-deps

build: native wasm fuzz web host relay

native:
	@cmake -S core -B build/native -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/native -j$(JOBS)

wasm:
	@emcmake cmake -S core -B build/wasm -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/wasm -j$(JOBS)

fuzz:
	@CC=clang CXX=clang++ cmake -S core -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DE2E_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j$(JOBS)

# The front end, built by Vite into web/dist (it imports build/wasm/e2e_core.mjs).
web: wasm
	@cd web && npm run --silent build

# The desktop host embeds web/dist, so it builds after the front end.
host: web
	@cmake -S host -B build/host -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/host -j$(JOBS)

# The relay server that introduces the members of a room to each other.
relay:
	@cmake -S relay -B build/relay -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/relay -j$(JOBS)

test: deps build
	@tools/run-tests

# Every benchmark runs, each under a time limit, even when one fails; the run ends with a summary
# of the failures and fails when any benchmark did (BENCH_SLOW=n stretches every deadline n times).
bench: deps build
	@node tools/run-benches.mjs

run: deps build
	@build/host/roamlet

run-relay: deps relay
	@build/relay/roamlet-relay

# A NATS server, two relays sharing rooms through it (ws://127.0.0.1:8765 and :8766) and coturn.
run-relay-cluster: deps relay
	@tools/run-relay-cluster

clean:
	rm -rf build
