#!/usr/bin/env bash
# Runs a GUI test: a private session bus (dbus-run-session) around a private
# X server (xvfb-run) of 1280x1024 at 96 dpi, so tests see the same screen
# everywhere and never touch the desktop of whoever runs them.
set -euo pipefail
# The accessibility bridge would look for a registry on the private bus.
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
# -noreset: by default the server resets when its last client leaves, and a
# program a test starts right after the previous one ended (a tray, a
# prompt) could reach it in the middle of that reset and find no display.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -noreset" "$@"
