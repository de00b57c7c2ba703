#!/bin/sh
# Builds the server of an earlier commit, for the benches that set a build
# beside another: a worktree of COMMIT at DIR (made once, detached, outside
# this one so that nothing of it lands here), built in DIR/build with the
# build type and ccache this tree's builds use. Prints the server's path.
#
#   bench/build_commit.sh COMMIT [DIR]     (DIR: /work/bench-builds/COMMIT)
#   bench/build_commit.sh cd93777
#
# JOBS (3 unless set) bounds the compilers: the machine may be shared.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
COMMIT=$1
DIR=${2:-/work/bench-builds/$COMMIT}
[ -n "$(git -C "$HERE/.." rev-parse --verify --quiet "$COMMIT^{commit}")" ] ||
    { echo "no commit $COMMIT here" >&2; exit 1; }
if [ ! -d "$DIR" ]; then
    mkdir -p "$(dirname "$DIR")"
    git -C "$HERE/.." worktree add -q --detach "$DIR" "$COMMIT"
fi
# The front-end packages of a tree whose lock is the same as this one's
# are copied rather than fetched again (the configuration would run npm ci).
ROOT=$(git -C "$HERE/.." rev-parse --show-toplevel)
if [ ! -d "$DIR/node_modules" ] && [ -f "$ROOT/node_modules/.lock-stamp" ] &&
    cmp -s "$ROOT/package-lock.json" "$DIR/package-lock.json"; then
    cp -a "$ROOT/node_modules" "$DIR/node_modules"
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$ROOT")}
launcher=""
! command -v ccache >/dev/null ||
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
cmake -S "$DIR" -B "$DIR/build" -G Ninja $launcher >"$DIR/build.log" 2>&1 ||
    { tail -20 "$DIR/build.log" >&2; exit 1; }
cmake --build "$DIR/build" -j "${JOBS:-3}" --target morvane.kevra >>"$DIR/build.log" 2>&1 ||
    { tail -20 "$DIR/build.log" >&2; exit 1; }
echo "$DIR/build/morvane.kevra"
