"""Answers the helper's trust question on the session's X display: waits for
its window, keeps a screenshot of it, types the keys and waits until the
window has gone. Run as root on the display (DISPLAY) with GUI_SCREENSHOTS
naming the folder of the screenshots.

Usage: session_prompt_answer.py KEYS SHOT
  KEYS: as xdotool takes them ("alt+a"); SHOT: the screenshot's name.
Prints what it saw; exits 0 when the window appeared once and went away
after the keys, 1 otherwise.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "backbone"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from test_waits import wait_for  # noqa: E402
from trust_prompt_gui_test import press, screenshot, windows  # noqa: E402


def main():
    keys, shot = sys.argv[1], sys.argv[2]
    # The prompt's first start for a new account (ASan, a cold font cache)
    # may take most of the helper's 120 s on a loaded machine.
    found = wait_for(windows, timeout=150.0)
    if not found:
        print("no window named Vantorix Launcher appeared")
        return 1
    if len(found) != 1:
        print("windows: %s" % found)
        return 1
    print("screenshot: " + screenshot(found[0], shot))
    press(found[0], keys)
    if not wait_for(lambda: not windows(), timeout=60.0):
        print("the window stayed after " + keys)
        return 1
    print("answered with " + keys)
    return 0


if __name__ == "__main__":
    sys.exit(main())
