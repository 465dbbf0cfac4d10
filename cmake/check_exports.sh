#!/usr/bin/env bash
# Checks a shared library's exported symbols against its public headers:
#   check_exports.sh [--c] <library.so> <public header>...
# Every exported name, demangled and stripped of its namespace and argument
# list, must be a name the headers declare: an internal function that lost
# its hidden visibility fails here. With --c (a C interface) every exported
# name must also be unmangled, and every function and variable the headers
# declare must be exported. Weak instantiations of the standard library's
# templates (std::operator+ for strings, say) are let through: the compiler
# emits them with the standard library's own visibility, and any copy of
# them in the process is as good as another.
set -euo pipefail

c_linkage=0
if [ "${1:-}" = "--c" ]; then
  c_linkage=1
  shift
fi
lib=$1
shift
headers=("$@")

fail=0
exported=$(nm -D --defined-only "$lib" |
  awk '!($2 ~ /^[WVu]$/ && $3 ~ /^_Z(N|NK|T[VSI]N?)?St/) {print $3}' | sort -u)
if [ -z "$exported" ]; then
  echo "$lib: exports nothing"
  exit 1
fi
# Every identifier of the headers, comments left out.
declared=$(sed -e 's|//.*||' "${headers[@]}" | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)

while read -r sym; do
  if [ $c_linkage -eq 1 ] && [[ $sym == _Z* ]]; then
    echo "$lib: $sym has C++ linkage ($(echo "$sym" | c++filt))"
    fail=1
    continue
  fi
  # "kest::thread::spawn(std::function<void ()>)" -> "spawn"
  name=$(echo "$sym" | c++filt | sed -e 's/(.*//' -e 's/.*:://')
  if ! grep -qxF "$name" <<<"$declared"; then
    echo "$lib: exports $sym, which no public header declares"
    fail=1
  fi
done <<<"$exported"

if [ $c_linkage -eq 1 ]; then
  # Functions ("name(") and variables ("extern type name;") of the headers.
  wanted=$(sed -e 's|//.*||' "${headers[@]}" |
    grep -E '^[a-z].*\b[a-z_][a-z0-9_]*\(.*\);|^extern [^"]' |
    grep -vE '^(typedef|inline|static|#)' |
    sed -E -e 's/\(.*//' -e 's/;.*//' | awk '{print $NF}' | tr -d '*' | sort -u)
  for name in $wanted; do
    if ! grep -qxF "$name" <<<"$exported"; then
      echo "$lib: does not export $name, which its header declares"
      fail=1
    fi
  done
fi

if [ $fail -eq 0 ]; then
  echo "$lib: $(wc -l <<<"$exported") exported names, all public"
fi
exit $fail
