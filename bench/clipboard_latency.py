"""How long a copy takes to become pastable on the other device: copies 50
distinct texts on A, one after another, and measures for each the time until
B's clipboard holds it. Prints p50 and p99 in milliseconds. Run by hand:

  scripts/with-test-env.sh /usr/bin/python3 bench/clipboard_latency.py build/qf_device_harness
"""
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from two_devices import copy, paste, two_devices, wait_for  # noqa: E402

COUNT = 50


def main():
    with two_devices(sys.argv[1]) as (a, b, disp_a, disp_b, _):
        times = []
        for i in range(COUNT):
            text = ("latency %d %s" % (i, uuid.uuid4())).encode()
            began = time.monotonic()
            copy(disp_a, text)
            wait_for(lambda: paste(disp_b) == text, 30, "copy %d on B" % i, pause=0.005)
            times.append((time.monotonic() - began) * 1000)
            a.events_for(0)
            b.events_for(0)
        times.sort()
        p50 = times[len(times) // 2]
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print("clipboard latency over %d copies: p50 %.0f ms, p99 %.0f ms (min %.0f, max %.0f)"
              % (COUNT, p50, p99, times[0], times[-1]))


if __name__ == "__main__":
    main()
