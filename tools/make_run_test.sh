#!/bin/sh
# `make run` builds the server and nothing else, and a machine without
# GoogleTest can configure and build it.
#
#   tools/make_run_test.sh SOURCE_DIR BINARY_DIR
set -eu
src=$1
bin=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# What `make run` would do, without doing it.
make -s -n -C "$src" run BUILD="$bin" JOBS=2 ARGS="--port 1" >"$tmp/plan" ||
    fail "make -n run failed"
grep -q "^cmake --build $bin -j 2 --target morvane.kevra\$" "$tmp/plan" ||
    fail "make run does not build the server target alone:
$(cat "$tmp/plan")"
if grep "^cmake --build" "$tmp/plan" | grep -qv -- "--target morvane.kevra\$"; then
    fail "make run builds more than the server:
$(cat "$tmp/plan")"
fi
[ "$(tail -n 1 "$tmp/plan")" = "$bin/morvane.kevra --port 1" ] ||
    fail "make run does not end by starting the server:
$(cat "$tmp/plan")"

# `make test`, by contrast, requires GoogleTest and builds every target.
make -s -n -C "$src" test BUILD="$bin" JOBS=2 >"$tmp/test-plan" || fail "make -n test failed"
grep -q "^cmake -S . -B $bin -G Ninja -DMK_REQUIRE_TESTS=ON\$" "$tmp/test-plan" ||
    fail "make test does not configure with the tests required:
$(cat "$tmp/test-plan")"
grep -q "^cmake --build $bin -j 2\$" "$tmp/test-plan" || fail "make test does not build everything"

# A configuration that cannot find GoogleTest still succeeds; building the
# server there compiles no test and links no GoogleTest.
cmake -S "$src" -B "$tmp/b" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log" >&2; fail "configuring without GoogleTest failed"; }
grep -q "GoogleTest not found: only the server is built" "$tmp/configure.log" ||
    fail "configuring without GoogleTest did not say what it leaves out"
ninja -C "$tmp/b" -t commands morvane.kevra >"$tmp/dry" || fail "no way to build morvane.kevra without GoogleTest"
grep -q -- "-o morvane.kevra " "$tmp/dry" || fail "the commands do not link the server:
$(tail -n 5 "$tmp/dry")"
if grep -E "_test\.dir|gtest|mktestlib" "$tmp/dry"; then
    fail "building the server builds test code"
fi
# In the full configuration the server's inputs hold no test object either
# (the layer check reads the test sources, but compiles none).
ninja -C "$bin" -t inputs morvane.kevra >"$tmp/inputs" || fail "ninja -t inputs failed"
grep -q "server/main.cc" "$tmp/inputs" || fail "the server's inputs are not listed"
if grep -E "_test\.dir|mktestlib|gtest" "$tmp/inputs"; then
    fail "the server depends on test code"
fi
echo "ok"
