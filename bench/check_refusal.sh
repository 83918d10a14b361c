#!/bin/sh
# check_refusal.sh BENCH ARGUMENT...: the benchmark, given arguments it cannot
# read, ends at once with a non-zero exit code and its usage, having measured
# nothing; it never runs with a count or a phase nobody asked for.
bench=$1
shift
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
# Far beyond a refusal; a bench that runs instead is stopped here.
timeout 60 "$bench" "$@" > "$out" 2> "$err"
code=$?
fail() {
  echo "check_refusal: $bench $*" >&2
  echo "--- standard output:" >&2
  cat "$out" >&2
  echo "--- standard error:" >&2
  cat "$err" >&2
  exit 1
}
[ "$code" -ne 124 ] || fail "ran on instead of refusing its arguments"
[ "$code" -ne 0 ] || fail "took its arguments (exit code 0)"
grep -q "^usage: " "$err" || fail "gave no usage (exit code $code)"
[ ! -s "$out" ] || fail "printed figures (exit code $code)"
exit 0
