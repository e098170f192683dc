#!/usr/bin/python3
"""Compares the service's log file with what the broker's consumer received.

  compare_shipped.py LOG_FILE SHIPPED_FILE KILL_MS RESTARTED_MS [STOP_MS]

Every line of the file logged after the broker destination was installed
(its instanceID is the discovery id, not 0) must have been shipped; a
shipped line must be a line of the file. Prints the figures, and the lines
missing and those shipped twice, by when they were logged (Datetime, ms)
relative to the broker's kill and restart: long before the kill (more than
10 s), in flight at the kill (in the 10 s before it or the second after
it), during the outage, after the restart, and at exit (logged after
STOP_MS, when SIGTERM was sent: a publication still queued to the
connection when the process ends is not sent). The publisher sends again
what the broker had not acknowledged when it died, so a line it had taken
but whose acknowledgement died with it arrives twice: only lines in flight
at the kill can.
"""
import collections
import re
import sys

log_file, shipped_file, kill_ms, restarted_ms = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
stop_ms = int(sys.argv[5]) if len(sys.argv) > 5 else 1 << 62
with open(log_file, encoding="utf-8", errors="replace") as f:
    logged = [l for l in f.read().splitlines(keepends=True) if re.search(r" instanceID=[1-9]", l)]
with open(shipped_file, encoding="utf-8", errors="replace") as f:
    shipped = f.read().splitlines(keepends=True)
want = collections.Counter(logged)
got = collections.Counter(shipped)
twice = [l for l, n in got.items() if want[l] > 0 for _ in range(n - want[l]) if n > want[l]]
foreign = sum(n for l, n in got.items() if want[l] == 0)
missing = [l for l, n in want.items() for _ in range(n - got[l]) if n > got[l]]


def phase(line):
    m = re.search(r" Datetime=(\d+)", line)
    t = int(m.group(1)) if m else 0
    if t < kill_ms - 10000:
        return "long before the kill"
    if t <= kill_ms + 1000:
        return "in flight at the kill"
    if t >= stop_ms:
        return "at exit"
    return "outage" if t < restarted_ms else "after the restart"


phases = collections.Counter(phase(l) for l in missing)
twice_phases = collections.Counter(phase(l) for l in twice)
print(f"logged={len(logged)} shipped={len(shipped)} not-in-file={foreign} "
      f"missing={len(missing)} " + " ".join(f"[{k}: {v}]" for k, v in sorted(phases.items())) +
      f" twice={len(twice)} " + " ".join(f"[{k}: {v}]" for k, v in sorted(twice_phases.items())))
for what, lines in (("missing", missing), ("twice", twice)):
    shown = collections.Counter()
    for l in lines:
        p = phase(l)
        if shown[p] < 3:
            shown[p] += 1
            print(f"  {what} ({p}):", l.rstrip()[:300])
inflight_twice = twice_phases["in flight at the kill"]
print(f"RESULT {len(logged)} {len(shipped)} {len(twice) - inflight_twice} {foreign} {len(missing)} "
      f"{phases['long before the kill']} {phases['in flight at the kill']} {phases['outage']} {phases['after the restart']} {phases['at exit']} "
      f"{inflight_twice}")
