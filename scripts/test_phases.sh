#!/usr/bin/env bash
# `make test`: both builds and their tests, one phase after another, then the
# time each phase took, so a slow phase shows up in every run's log.
#   scripts/test_phases.sh JOBS   (called by `make test`)
set -uo pipefail
jobs="${1:-$(nproc)}"
names=() secs=()
failed=""

phase() {
  local name="$1"; shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  local rc=$?
  names+=("$name"); secs+=($((SECONDS - start)))
  if [ $rc -ne 0 ]; then failed="$name"; fi
  return $rc
}

summary() {
  echo
  echo "Phase times (${jobs} jobs):"
  local total=0 i
  for i in "${!names[@]}"; do
    printf '  %-18s %4dm%02ds\n' "${names[$i]}" $((secs[i] / 60)) $((secs[i] % 60))
    total=$((total + secs[i]))
  done
  printf '  %-18s %4dm%02ds\n' "total" $((total / 60)) $((total % 60))
  [ -n "$failed" ] && echo "  failed in: $failed"
}
trap summary EXIT

# Each phase is the Makefile's own target, with the phases before it taken as
# done (-o), so the commands live in one place.
mk() { make --no-print-directory JOBS="$jobs" "$@"; }

phase setup mk setup || exit 1
phase configure mk -o setup build/build.ninja build-asan/build.ninja || exit 1
phase "normal build" mk -o setup build || exit 1
phase "normal tests" mk -o setup -o build test-normal || exit 1
phase "sanitizer build" mk -o setup build-asan || exit 1
phase "sanitizer tests" mk -o setup -o build-asan test-asan || exit 1
