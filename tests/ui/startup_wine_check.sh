#!/usr/bin/env bash
# Runs the start-up check in a Wine prefix of its own, made on this X display: a shared
# prefix whose wine server was started without a display cannot create the window.
# The test rig (tests/support/klvtest/wine.py) makes the prefix and removes it afterwards.
set -u
here=$(dirname "$0")
exec env PYTHONPATH="$here/../support${PYTHONPATH:+:$PYTHONPATH}" \
    python3 -B -m klvtest.wine --own-prefix -- "$here/../../cmake/wine-run.sh" "$1"
