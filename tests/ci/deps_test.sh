#!/usr/bin/env bash
# The dependency check (.ci/deps) against a fake root: what it reports as
# missing, that it installs with apt-get only as root (one update, then the
# missing packages), and what it says when it cannot.
#   deps_test.sh <path of .ci/deps>
set -uo pipefail
deps=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# A fake apt-get: logs its arguments, and "installs" a package by making the
# file or program the check looks for, unless FAKE_APT_BROKEN is set.
cat >"$tmp/apt-get" <<'APT'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_APT_LOG"
[ "$1" = install ] || exit 0
[ -z "${FAKE_APT_BROKEN:-}" ] || exit 100
for p in "$@"; do
  case $p in
    libgtest-dev) f=usr/include/gtest/gtest.h ;;
    libgmock-dev) f=usr/include/gmock/gmock.h ;;
    nlohmann-json3-dev) f=usr/include/nlohmann/json.hpp ;;
    libbenchmark-dev) f=usr/include/benchmark/benchmark.h ;;
    ruby | python3 | doxygen) f=usr/bin/$p ;;
    *) continue ;;
  esac
  mkdir -p "$(dirname "$KEST_DEPS_ROOT/$f")"
  install -m 755 /dev/null "$KEST_DEPS_ROOT/$f"
done
APT
chmod +x "$tmp/apt-get"

# A fresh fake root holding `have` (paths under it).
make_root() {
  rm -rf "$tmp/root" "$tmp/apt.log"
  mkdir -p "$tmp/root"
  local f
  for f in "$@"; do
    mkdir -p "$(dirname "$tmp/root/$f")"
    install -m 755 /dev/null "$tmp/root/$f"
  done
}

# check NAME UID JOBS EXPECTED_RC EXPECTED_OUTPUT EXPECTED_APT_LOG
check() {
  local name=$1 uid=$2 jobs=$3 rc_want=$4 out_want=$5 log_want=$6
  local out rc log
  # shellcheck disable=SC2086
  out=$(KEST_DEPS_ROOT="$tmp/root" KEST_DEPS_APT="$tmp/apt-get" KEST_DEPS_UID=$uid \
        FAKE_APT_LOG="$tmp/apt.log" "$deps" $jobs 2>&1)
  rc=$?
  log=$(cat "$tmp/apt.log" 2>/dev/null | tr '\n' ';')
  if [ "$rc" != "$rc_want" ] || [ "$out" != "$out_want" ] || [ "$log" != "$log_want" ]; then
    echo "FAIL $name"
    echo "  exit $rc, want $rc_want"
    echo "  output: $out"
    echo "  want:   $out_want"
    echo "  apt-get: $log"
    echo "  want:    $log_want"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

all_test=(usr/include/gtest/gtest.h usr/include/gmock/gmock.h usr/include/nlohmann/json.hpp)

make_root "${all_test[@]}"
check "nothing missing: silent, no apt-get" 0 test 0 "" ""

make_root usr/include/gmock/gmock.h
check "missing, not root: one line, nothing installed" 1000 test 1 \
  "make test: missing the Debian packages libgtest-dev nlohmann-json3-dev; install them with: sudo apt-get install libgtest-dev nlohmann-json3-dev" ""

make_root usr/include/gmock/gmock.h
check "missing, root: one update, one install of what is missing" 0 test 0 \
  "make test: installing the Debian packages libgtest-dev nlohmann-json3-dev" \
  "update -q;install -y -q libgtest-dev nlohmann-json3-dev;"

make_root usr/include/gmock/gmock.h
FAKE_APT_BROKEN=1 check "missing, root, the install fails: still reported, exit 1" 0 test 1 \
  "make test: installing the Debian packages libgtest-dev nlohmann-json3-dev
make test: missing the Debian packages libgtest-dev nlohmann-json3-dev; install them with: sudo apt-get install libgtest-dev nlohmann-json3-dev" \
  "update -q;install -y -q libgtest-dev nlohmann-json3-dev;"

make_root usr/include/benchmark/benchmark.h usr/bin/python3
check "an optional package missing, not root: reported, exit 0" 1000 bench 0 \
  "make bench: ruby missing: the benchmark table prints its rows as skipped (install with: sudo apt-get install ruby)" ""

make_root usr/include/benchmark/benchmark.h
check "root: required and optional installed apart" 0 bench 0 \
  "make bench: installing the Debian packages python3 ruby" \
  "update -q;install -y -q python3;install -y -q ruby;"

make_root "${all_test[@]}" usr/bin/cmake usr/bin/make usr/bin/g++ usr/bin/python3 usr/bin/ruby \
  usr/include/benchmark/benchmark.h usr/bin/clang++ usr/bin/pkg-config
check "several jobs: the union, each package once" 1000 "docs ci" 1 \
  "make docs ci: missing the Debian packages doxygen; install them with: sudo apt-get install doxygen" ""

make_root
check "an unknown job is refused" 1000 tests 2 "usage: .ci/deps test|bench|docs|ci..." ""

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
