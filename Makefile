# The two commands users need:
#   make run   builds everything and boots the default board in the emulated platform
#   make test  installs what is missing, builds, and runs every test
.PHONY: all deps native firmware test run install package sanitize bench fuzz fuzz-build fuzz-image-build fuzz-settings coverage clean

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

# The last step builds fuzzers as a fuzzing service does (.clusterfuzzlite/build.sh, the
# engine's variables set as it sets them, under build/clusterfuzzlite/): the sequence targets
# and one plain one, each run for a second from its seed corpus (about 40 s on two cores; all
# nine targets would take 110 to 130 s).
test: firmware sanitize fuzz-build
	@ctest --preset debug -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS) -LE image
	@ctest --preset fuzz -j $(JOBS)
	@JOBS=$(JOBS) scripts/clusterfuzzlite-local.sh --reuse --targets "sequence sequence_image hob_reader" 1

# The libFuzzer targets (clang, ASan, UBSan): `make fuzz` runs each for FUZZ_SECONDS on a
# scratch corpus under build/fuzz-work/ seeded with tests/fuzz/corpus/, with FUZZ_JOBS workers
# side by side (default: one per core); a target that finds a fault stops with its input in
# build/fuzz-work/<target>/artifacts/ and fails the run. FUZZ_MERGE=1 then merges what the
# campaign found into tests/fuzz/corpus/<target> (libFuzzer -merge=1: only inputs that add
# coverage join, and no checked-in seed is removed).
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(shell nproc 2>/dev/null || echo 1)
FUZZ_MERGE ?= 0
FUZZ_ALL_TARGETS := safe_string arithmetic hob_reader hob_decoder event_log firmware_image board_data depex sequence sequence_image
FUZZ_TARGETS ?= $(FUZZ_ALL_TARGETS)

fuzz-build: deps
	@$(CMAKE) --preset fuzz >/dev/null
	@$(CMAKE) --build --preset fuzz -j $(JOBS)

# The sequence targets without AddressSanitizer, which makes a sequence several times slower
# (and the image runner's emulator allocates on every guest store): what `make fuzz` runs
# them from. Every input they keep is then replayed through the AddressSanitizer build.
fuzz-image-build: deps
	@$(CMAKE) --preset fuzz-image >/dev/null
	@$(CMAKE) --build --preset fuzz-image -j $(JOBS)

# Sequences are as long as their inputs: the sequence targets may grow inputs to this size.
FUZZ_MAX_LEN ?= 4096

fuzz: fuzz-settings firmware fuzz-build fuzz-image-build
	@mkdir -p build/fuzz-work; status=0; for target in $(FUZZ_TARGETS); do \
	  echo "fuzz $$target: $(FUZZ_SECONDS) s"; \
	  binary=build/fuzz/tests/fuzz/fuzz_$$target; options=; \
	  case $$target in \
	    sequence|sequence_image) options=-max_len=$(FUZZ_MAX_LEN); \
	      binary=build/fuzz-image/tests/fuzz/fuzz_$$target ;; \
	  esac; \
	  tests/fuzz/RunFuzz.sh $$binary $(FUZZ_SECONDS) build/fuzz-work/$$target \
	    tests/fuzz/corpus/$$target $(FUZZ_JOBS) $$options > build/fuzz-work/$$target.log 2>&1 \
	    || { status=1; echo "fuzz $$target FOUND A FAULT: see build/fuzz-work/$$target.log"; }; \
	  grep -E '^#[0-9]+ +DONE|^stat::(number_of_executed_units|average_exec_per_sec)' \
	    build/fuzz-work/$$target.log || true; \
	  if [ "$(FUZZ_MERGE)" = 1 ]; then \
	    before=$$(ls tests/fuzz/corpus/$$target | wc -l); \
	    $$binary -merge=1 $$options -artifact_prefix=build/fuzz-work/$$target/artifacts/ \
	      tests/fuzz/corpus/$$target build/fuzz-work/$$target/corpus \
	      > build/fuzz-work/$$target-merge.log 2>&1 \
	      || { status=1; echo "fuzz $$target: the merge failed: see build/fuzz-work/$$target-merge.log"; }; \
	    echo "fuzz $$target: merged into tests/fuzz/corpus/$$target:" \
	      "$$before -> $$(ls tests/fuzz/corpus/$$target | wc -l) inputs"; \
	  fi; \
	  case $$target in sequence|sequence_image) \
	    echo "fuzz $$target: the corpus replayed with AddressSanitizer"; \
	    build/fuzz/tests/fuzz/fuzz_$$target -runs=0 -max_len=$(FUZZ_MAX_LEN) \
	      -artifact_prefix=build/fuzz-work/$$target/artifacts/ build/fuzz-work/$$target/corpus \
	      > build/fuzz-work/$$target-asan.log 2>&1 \
	      || { status=1; echo "fuzz $$target FOUND A FAULT: see build/fuzz-work/$$target-asan.log"; }; \
	  esac; \
	done; exit $$status

# A misspelt target or a setting that is not a count is refused before anything is built
# (libFuzzer reads -max_total_time=abc as 0: no time limit at all).
fuzz-settings:
	@for target in $(FUZZ_TARGETS); do case " $(FUZZ_ALL_TARGETS) " in *" $$target "*) ;; \
	  *) echo "make fuzz: no fuzz target named '$$target' (targets: $(FUZZ_ALL_TARGETS))" >&2; \
	     exit 2 ;; esac; done; \
	for setting in FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_MAX_LEN=$(FUZZ_MAX_LEN) FUZZ_JOBS=$(FUZZ_JOBS); do \
	  case "$${setting#*=}" in ''|*[!0-9]*|0*) \
	    echo "make fuzz: $$setting is not a positive whole number" >&2; exit 2 ;; esac; done; \
	case "$(FUZZ_MERGE)" in 0|1) ;; \
	  *) echo "make fuzz: FUZZ_MERGE=$(FUZZ_MERGE) is neither 0 nor 1" >&2; exit 2 ;; esac

# Line and branch coverage of the module code by the native suites (clang, llvm-cov): prints
# the summary and every line and branch no test reached (build/coverage/uncovered.txt).
coverage: deps
	@$(CMAKE) --preset coverage >/dev/null
	@$(CMAKE) --build --preset coverage -j $(JOBS)
	@JOBS=$(JOBS) scripts/coverage.sh

# Boots the real image (build/firmware/KovConfigDatabase.fv) with examples/default-board.json.
run: firmware
	@build/debug/kovdb/kovdb boot

# Installs kovdb, its firmware images, schema, examples and headers under PREFIX (bin/kovdb,
# share/kovdb/, include/kovdb/, share/doc/kovdb/); the installed kovdb runs from any folder.
# `make package` builds the Debian package (build/debug/package/kovdb_VERSION_i386.deb), which
# installs with `sudo apt-get install ./build/debug/package/kovdb_*_i386.deb`.
PREFIX ?= /usr/local
install: firmware
	@$(CMAKE) --install build/debug --prefix "$(PREFIX)" --strip >/dev/null

package: firmware
	@cd build/debug && cpack --config CPackConfig.cmake >/dev/null
	@ls build/debug/package/*.deb

# Prints the figures: image sizes, calibration polls, the image's instruction, stack and
# pool figures per operation, the figures of an insertion into a firmware image, boot
# times against the number of blobs, the typed configuration's encoding, header and compile
# times, the sizes of our UEFI application, the board loader's instructions and stack in
# the guest for boards and families of growing size, and the wall times of every SKU and every
# ID of a family on both platforms with a repeated QEMU boot beside QEMU alone, the soak:
# the peak memory and wall time of 10, 100 and 1,000 boots of a family in one kovdb process,
# and kovdb verify on the full event logs recorded from both OVMF builds.
bench: firmware
	@$(CMAKE) --build --preset debug --target image-report
	@build/debug/tests/firmware/perflog/CalibrationBench
	@build/debug/tests/bench/kov_module_figures
	@build/debug/tests/bench/kov_insert_figures
	@build/debug/tests/bench/kov_runner_figures
	@build/debug/tests/bench/kov_verify_figures build/debug/kovdb/kovdb
	@tests/bench/scale-figures.sh build/debug
	@tests/bench/family-figures.sh build/debug
	@tests/bench/boot-figures.sh build/debug
	@tests/bench/soak-figures.sh build/debug
	@tests/bench/board-data-figures.sh build/debug build/firmware
	@tests/bench/typed-figures.sh build/debug
	@tests/bench/app-figures.sh build/firmware
	@build/debug/tests/firmware/board-loader/BoardLoaderImageTest --gtest_filter='*PrintsInstructionsAndStack' \
	  | grep -E '^(loader entry|  [ 0-9]+ SKUs)'

clean:
	rm -rf build
