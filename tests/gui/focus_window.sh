#!/usr/bin/env bash
# focus_window.sh WINDOW: gives the window the keyboard focus.  A window found
# by its name may not be mapped yet (more so under wine on a busy machine),
# and X refuses the focus to an unmapped window (BadMatch); try again for up
# to 30 s.
set -uo pipefail
for ((i = 0; i < 150; i++)); do
  xdotool windowfocus --sync "$1" 2>/dev/null && exit 0
  sleep 0.2
done
echo "focus_window.sh: window $1 never took the focus" >&2
exit 1
