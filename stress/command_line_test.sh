#!/usr/bin/env bash
# The stress driver's command line: --help, the refusal of each value it
# cannot run with (naming the option, exit 2, before any run), and that a run
# which did nothing is no pass.
#   command_line_test.sh <path of kest_stress>
set -uo pipefail
driver=$1
failures=0

# expect <exit status> <extended regex the output must match> <arguments...>
expect() {
  local status=$1 pattern=$2
  shift 2
  local out rc
  out=$(timeout 120 "$driver" "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$status" ] || ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL: kest_stress $*: exit $rc (want $status), output must match /$pattern/:"
    sed 's/^/  | /' <<<"$out"
    failures=$((failures + 1))
  fi
}

# Help: every scenario on a line of its own, exit 0.
for scenario in mix forks signals natives misuse; do
  expect 0 "^ +$scenario +[a-z]" --help
done
expect 0 '--quick +' --help

# Values it cannot run with.
expect 2 "^kest_stress: --seed: 'abc' is not a whole number" --seed abc --quick
expect 2 "^kest_stress: --seed: '-1' is not a whole number" --seed -1
expect 2 "^kest_stress: --seed: '12x' is not a whole number" --seed 12x
expect 2 '^kest_stress: --seed: 18446744073709551616 is too large' --seed 18446744073709551616
expect 2 '^kest_stress: --seconds: -5 is out of range' --seconds -5
expect 2 '^kest_stress: --seconds: 0 is out of range' --seconds 0
expect 2 '^kest_stress: --seconds: nan is out of range' --seconds nan
expect 2 '^kest_stress: --seconds: 1e300 is out of range' --seconds 1e300
expect 2 "^kest_stress: --seconds: 'ten' is not a number" --seconds ten
expect 2 '^kest_stress: --ops: 0 is less than 1' --ops 0
expect 2 '^kest_stress: --ops needs a value' --ops
expect 2 '^kest_stress: --fast: no such option' --fast
expect 2 "^kest_stress: --scenario: 'quick' is no scenario" --scenario quick
expect 2 '^usage: kest_stress ' --ops 0

# A run whose budget is out before its first operation found nothing: a
# violation, not a pass. The largest seed is taken and replayed.
expect 1 'VIOLATION \(seed 18446744073709551615\): the run did no operation' \
  --scenario mix --seconds 1e-9 --seed 18446744073709551615

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
