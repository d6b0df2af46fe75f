# make run   - install what is missing, build, and start the service
# make test  - install what is missing, build and run the tests twice:
#              a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build
# make bench - build the benchmarks in Release and run them; the engine's filtered
#              recall runs in a store of 100,000 memories, and also of 1,000,000 with
#              FILTER_RECALL_SIZES=100000,1000000 in the environment (most of an hour; about 10 GB of
#              memory, and 7 GB of files: VELMORINTH_BENCH_SCRATCH=<a folder on a disk>)
# make bench-storage - the storage benchmark alone, at STORAGE_SIZES (see below)
# make bench-http - the built service under wrk next to its references, then the wire fuzz pass

JOBS ?= $(shell nproc)
# Let ccache share results between clones of the repository (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: all setup build build-asan run test test-normal test-asan bench bench-storage bench-http clean

all: build

setup:
	@bash scripts/setup.sh

# Line tables only (-g1) here too: backtraces keep their files and lines, and
# the full debug information of the Boost, spdlog and GoogleTest templates no
# longer costs a quarter of each compilation and three quarters of the object
# files (which every link reads).
build/build.ninja: CMakeLists.txt | setup
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

# Line tables only (-g1): sanitizer reports keep their files and lines, and the
# build takes about a third less time than with full debug information.
build-asan/build.ninja: CMakeLists.txt | setup
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVELMORINTH_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1"

build: setup build/build.ninja
	cmake --build build -j $(JOBS)

build-asan: setup build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

# The signing secret is created once (never replaced); the service binds to
# loopback unless BIND_ADDR says otherwise.
run: build
	./build/velmorinth_service/velmorinth-secret
	BIND_ADDR="$${BIND_ADDR:-127.0.0.1}" ./build/velmorinth_service/velmorinth

# The tests' folders go to a memory file system when the machine has one: the
# engine syncs its log at each acknowledged write and its snapshots at each
# checkpoint, and on a disk most of the tests' time was spent waiting for
# those syncs. The syncs are still made; no test checks what a disk alone
# would do. Each run has its own folder, removed after it, so the files of a
# child a test killed do not stay in memory. A small one (a container's
# default of 64 MB) is passed over: the tests' folders would not fit.
TEST_TMP_BASE ?= $(shell [ -d /dev/shm ] && [ -w /dev/shm ] && \
  [ "$$(df -Pk /dev/shm | awk 'NR == 2 { print $$4 }')" -ge 4194304 ] && echo /dev/shm)
in_test_tmp = tmp=$$(mktemp -d "$(or $(TEST_TMP_BASE),$${TMPDIR:-/tmp})/velmorinth-tests-XXXXXX") && \
	  { TMPDIR="$$tmp" $(1); rc=$$?; rm -rf "$$tmp"; exit $$rc; }

test-normal: build
	cd build && $(call in_test_tmp,ctest --output-on-failure -j $(JOBS) --timeout 600)

# ctest starts the longest tests first when it knows their times, so no long
# test is left running alone at the end. A fresh clone has no times of its own
# for this build yet, but the normal build's run has just measured the same
# tests; a test here runs a whole suite or a part of one (the .members files
# beside the suites' lists say which), so its time is its tests' sum. A
# line's time is its last field: a parameterised test's name holds spaces.
test-asan: build-asan
	@[ -f build-asan/Testing/Temporary/CTestCostData.txt ] || [ ! -f build/Testing/Temporary/CTestCostData.txt ] || \
	  { mkdir -p build-asan/Testing/Temporary && \
	    awk 'FILENAME ~ /\.members$$/ { part[$$1] = $$2; next } \
	         $$1 == "---" { exit } \
	         NF >= 3 { n = $$1; if (n in part) n = part[n]; else sub(/\..*/, "", n); t[n] += $$NF } \
	         END { for (n in t) print n, 1, t[n]; print "---" }' \
	      $$(ls build-asan/*/*_suites.cmake.members 2>/dev/null) build/Testing/Temporary/CTestCostData.txt \
	      > build-asan/Testing/Temporary/CTestCostData.txt; }
	cd build-asan && $(call in_test_tmp,ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900)

# Both builds and their tests, then the time of each phase.
test:
	@bash scripts/test_phases.sh $(JOBS)

build-bench/build.ninja: CMakeLists.txt | setup
	cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVELMORINTH_BENCH=ON -DVELMORINTH_TESTS=OFF

bench: setup build-bench/build.ninja
	cmake --build build-bench -j $(JOBS)
	@set -e; for b in build-bench/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS); done

# What the service's durable state costs, on the built executable: loads to
# each of STORAGE_SIZES (the largest three times), restarts, an idle stretch,
# one store a second, forgets and a SIGKILL, with a table of the sizes side by
# side at the end. `make bench` runs it in full (100,000 and 300,000). To a
# million, a setting of its own that neither `make bench` nor CI runs (hours:
# one load to 1,000,000, then stores, up to twice as many, that take the
# deltas to their largest share before the restart there;
# STORAGE_ARGS="--runs=1 --delta-share=0" leaves them out):
#   make bench-storage STORAGE_SIZES=100000,300000,1000000 STORAGE_ARGS=--runs=1
# A quick check of the whole path at small sizes:
#   make bench-storage STORAGE_SIZES=5000,15000 STORAGE_ARGS="--runs=1 --idle-seconds=60 --trickle-seconds=60"
# The data folders go under TMPDIR, which must be on a disk: a memory file
# system counts no bytes written.
STORAGE_SIZES ?= 100000,300000
STORAGE_ARGS ?=
bench-storage: setup build-bench/build.ninja
	cmake --build build-bench -j $(JOBS) --target velmorinth storage_bench
	./build-bench/bench/storage_bench --sizes=$(STORAGE_SIZES) $(STORAGE_ARGS)

# The real executable on a temporary folder under wrk (bench/wrk), its /proc
# figures beside a bare Beast server and the engine's own calls; then random
# bytes, torn and oversized requests, slow clients and 10,000 connections
# against it for WIRE_FUZZ_SECONDS (the client raises its own open-file limit).
WIRE_FUZZ_SECONDS ?= 60
bench-http: setup build-bench/build.ninja
	cmake --build build-bench -j $(JOBS) --target velmorinth http_bench
	./build-bench/bench/http_bench --service=build-bench/velmorinth_service/velmorinth --scripts=bench/wrk
	ulimit -n "$$(ulimit -Hn)"; VELMORINTH_BINARY=$(CURDIR)/build-bench/velmorinth_service/velmorinth \
	  WIRE_FUZZ_SECONDS=$(WIRE_FUZZ_SECONDS) node velmorinth_service/fuzz/wire_fuzz.mjs

clean:
	rm -rf build build-asan build-bench
