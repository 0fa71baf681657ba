# The two commands users need:
#   make run   builds everything and boots the default board in the emulated platform
#   make test  installs what is missing, builds, and runs every test
.PHONY: all deps native firmware test run sanitize bench fuzz clean

CMAKE ?= cmake
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

all: native firmware

deps:
	@./scripts/install-deps.sh

native: deps
	@$(CMAKE) --preset debug >/dev/null
	@$(CMAKE) --build --preset debug -j $(JOBS)

firmware: native
	@if [ -f cmake/Firmware.cmake ]; then \
	  $(CMAKE) --preset firmware -DKOV_HOST_TOOLS_DIR=$(CURDIR)/build/debug/tools >/dev/null && \
	  $(CMAKE) --build --preset firmware -j $(JOBS); \
	fi

sanitize: deps
	@$(CMAKE) --preset sanitize >/dev/null
	@$(CMAKE) --build --preset sanitize -j $(JOBS)

test: firmware sanitize
	@ctest --preset debug -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS) -LE image

# Boots the real image (build/firmware/KovConfigDatabase.fv) with examples/default-board.json.
run: firmware
	@build/debug/cli/kovdb boot

clean:
	rm -rf build
