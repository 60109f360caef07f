#!/usr/bin/env bash
# End-to-end test of zolt-eventlogger.exe under Wine 8: see e2e.py --help.
exec python3 "$(dirname "$0")/e2e.py" "$@"
