# The two set-up commands: `make run` (the application) and `make test` (every test).
BUILD ?= build
JOBS ?= $(shell nproc)
CCACHE := $(shell command -v ccache 2>/dev/null)
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Configures and builds the given targets (all without any); one build at a time per build tree,
# so that `make run` and `make test` may be started side by side.
BUILD_TARGETS = mkdir -p $(BUILD) && flock $(BUILD)/.build-lock sh -c \
  '$(CONFIGURE) >/dev/null && cmake --build $(BUILD) -j $(JOBS) $(1)'

.PHONY: run test deps bundle bench screenshot clean

# The application alone, laid out as its bundle (the tests and benchmarks are not built).
run: deps
	$(call BUILD_TARGETS,--target bundle)
	scripts/run-app $(BUILD)

# Everything, then every test.
test: deps
	$(call BUILD_TARGETS,)
	scripts/run-tests $(BUILD)

deps:
	scripts/install-deps

# $(BUILD)/Varlo.app
bundle: deps
	$(call BUILD_TARGETS,--target bundle)

bench: deps
	$(call BUILD_TARGETS,)
	scripts/run-bench $(BUILD)

# Refreshes docs/screenshot.png (the README's picture) from a run on a private display.
screenshot: deps
	$(call BUILD_TARGETS,--target bundle)
	CI=true scripts/with-xvfb -- scripts/run-app $(BUILD) docs/screenshot.png

clean:
	rm -rf $(BUILD)
