# The two set-up commands: `make run` (the application) and `make test` (every test).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build bench clean

run: build
	scripts/run-app $(BUILD)

test: build
	scripts/run-tests $(BUILD)

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

bench: build
	scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
