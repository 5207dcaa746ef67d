#!/usr/bin/env bash
# usage: with_sample_bus.sh SAMPLE_BUS_PROGRAM COMMAND [ARG...]
# Runs COMMAND under umockdev-run on the sample bus that SAMPLE_BUS_PROGRAM
# prints (root hub, hub, keyboard, flash drive, webcam). Every process that
# COMMAND starts inherits the same fake bus.
set -euo pipefail
program=$1; shift
sample=$(mktemp --suffix=.umockdev)
trap 'rm -f "$sample"' EXIT
"$program" > "$sample"
set +e
umockdev-run -d "$sample" -- "$@"
rc=$?
exit $rc
