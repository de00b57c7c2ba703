#!/bin/sh
# The objects fuzz target leaves no scratch folder in the temporary
# directory once it ends, and removes the one a crashed run left behind;
# a folder whose run still lives is kept.
#
#   repo/objects_fuzz_scratch_test.sh PROGRAM [ARG...]
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A run that is gone: the number of a process that has ended.
gone=$(sh -c 'echo $$')
mkdir -p "$tmp/mk-objects-fuzz-$gone-AbCdEf/objects/pack"
# A run that lives: this shell.
mkdir "$tmp/mk-objects-fuzz-$$-GhIjKl"

TMPDIR=$tmp "$@" >"$tmp.log" 2>&1 || { cat "$tmp.log" >&2; rm -f "$tmp.log"; fail "$* failed"; }
rm -f "$tmp.log"

left=$(ls -A "$tmp")
[ "$left" = "mk-objects-fuzz-$$-GhIjKl" ] || fail "the temporary directory holds, after the run:
$left"
echo "the scratch folder is gone; the crashed run's is removed, the live run's kept"
