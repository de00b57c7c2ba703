# The front door. `make run` and `make test` set the machine up (installing
# only what is missing), build, and then serve or test. `make run` builds
# the server alone; `make test` configures again with GoogleTest required
# and builds everything.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on a server, git, a browser or a
# deadline of their own, so twice as many as there are cores keep them busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: all setup setup-test build run test test-asan test-tsan bench clean

all: build

setup:
	@./scripts/setup

setup-test:
	@WITH_TEST_PACKAGES=1 ./scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target morvane.kevra
	$(BUILD)/morvane.kevra $(ARGS)

test: setup-test
	cmake -S . -B $(BUILD) -G Ninja -DMK_REQUIRE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && env -u CI ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

test-asan: setup-test
	cmake -S . -B build-asan -G Ninja -DMK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && env -u CI ctest --output-on-failure -j $(JOBS) --timeout 1800

# The suites where threads meet, under ThreadSanitizer: the worker pool and
# its front, the request frame, the closer, the costly places with their
# queue, lot and git transfers' claims, held answers and git's deadlines. A
# suite named Costly... anywhere joins by its name. Only the test programs
# that hold them are built, found from their sources, and the server: the
# end-to-end tests start build-tsan's own, so it is instrumented too (the
# git it runs is not).
TSAN_SUITES ?= Queue|Front|WorkerCount|Frame|RequestWaitTest|CloserE2E|HeldAnswerE2E|Costly[A-Za-z]*|GitCostlyE2E|GitDeadlineE2E
# Left out: a SIGTERM to a server whose accept loop waits in accept(2).
# TSan runs a signal's handler at once only in the calls it knows to block,
# and accept is not one of them: it holds the signal until the call
# returns, which SA_RESTART lets happen only at the next connection. These
# tests stop an idle server and wait for its exit.
TSAN_SKIP ?= ^(HeldAnswerE2E\.AStopDuringALongAnswerCutsItAtTheGrace|GitDeadlineE2E\.AStopEndsARunGoingOnAfterItsAnswerAndSaysSo)$$
TSAN_SUPPRESSIONS ?= $(CURDIR)/tools/tsan.supp
# A report fails the process that makes it (a test or a server) and is also
# kept in build-tsan/tsan-reports/: a server's report would otherwise sit in
# a log that only a failing test prints.
TSAN_RUN_OPTIONS = halt_on_error=1 exitcode=66 second_deadlock_stack=1 \
	suppressions=$(TSAN_SUPPRESSIONS) log_path=$(CURDIR)/build-tsan/tsan-reports/report
# g++ 12's TSan maps its shadow memory at fixed addresses and stops with
# "unexpected memory mapping" where the kernel randomises mappings more
# widely (vm.mmap_rnd_bits above 28). The build (which runs the test
# programs to list their tests) and the run go without address
# randomisation, which every child inherits; where personality(2) is
# refused they go as they are.
TSAN_NO_ASLR = $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

test-tsan: setup-test
	cmake -S . -B build-tsan -G Ninja -DMK_REQUIRE_TESTS=ON -DMK_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
	$(TSAN_NO_ASLR) cmake --build build-tsan -j $(JOBS) --target morvane.kevra \
	  $$(grep -lE '^TEST(_F|_P)?[(]($(TSAN_SUITES)),' */*_test.cc | sed 's|/.*|_test|' | sort -u)
	rm -rf build-tsan/tsan-reports && mkdir -p build-tsan/tsan-reports
	cd build-tsan && env -u CI TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" $(TSAN_NO_ASLR) \
	  ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 1800 -R '^($(TSAN_SUITES))\.' -E '$(TSAN_SKIP)'; \
	  status=$$?; \
	  if [ -n "$$(ls tsan-reports)" ]; then \
	    cat tsan-reports/*; echo "ThreadSanitizer reports: build-tsan/tsan-reports/"; exit 1; \
	  fi; \
	  exit $$status

clean:
	rm -rf $(BUILD) build-asan build-tsan
