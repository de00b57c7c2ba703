# The front door. `make run` and `make test` set the machine up (installing
# only what is missing), build, and then serve or test. `make run` builds
# the server alone; `make test` configures again with GoogleTest required
# and builds everything.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on a server, git, a browser or a
# deadline of their own, so twice as many as there are cores keep them busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: all setup setup-test build run test test-asan bench clean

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

clean:
	rm -rf $(BUILD) build-asan
