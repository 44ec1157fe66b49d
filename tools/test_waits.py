"""Waiting in the tests' Python peers: poll a condition until it holds."""

import time


def wait_for(condition, timeout=30.0, step=0.05):
    """The condition's first true value, polled every `step` seconds for up to
    `timeout` seconds; its last value when it never held."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()
