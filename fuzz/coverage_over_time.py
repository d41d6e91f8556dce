#!/usr/bin/env python3
"""Coverage of our own sources by a fuzz target's queue, over fuzzing time.

Replays the queue that afl-fuzz left, in the order the inputs were found (the last "time:" in
each name, in milliseconds since the campaign began), a minute at a time, through a build made
with --coverage, and prints the lines and branches of core/, tarnvoldd/, platform/ and nss/ covered
after each minute that added inputs. AFL++'s own count of paths keeps growing with the JSON and
standard libraries' code inlined into the targets; this count shows when fuzzing stopped
reaching new code of ours.

    coverage_over_time.py SOURCE_DIR COVERAGE_BUILD_DIR TARGET QUEUE_DIR
"""
import glob
import os
import re
import sys

from own_coverage import forget, reached, replay

source, build, target, queue = sys.argv[1:5]
build = os.path.realpath(build)


def found_at(path):
    return int(re.findall(r'time:(\d+)', os.path.basename(path))[-1])


forget(build)
inputs = sorted(glob.glob(f'{queue}/id:*'), key=found_at)
if not inputs:
    sys.exit(f'no inputs in {queue}')
last, last_growth, minute, i = (0, 0), 0, 0, 0
while i < len(inputs):
    batch = []
    while i < len(inputs) and found_at(inputs[i]) < (minute + 1) * 60000:
        batch.append(inputs[i])
        i += 1
    if batch:
        replay(build, target, batch)
        now = reached(source, build)
        if now != last:
            print(f'{target}: minute {minute + 1}: {len(batch)} inputs found, '
                  f'own lines {now[0]}, own branches {now[1]}', flush=True)
            last, last_growth = now, minute + 1
    minute += 1
end = found_at(inputs[-1]) / 60000
if last == (0, 0):
    sys.exit(f'{target}: no line of our sources covered: is {build} a build made with --coverage?')
print(f'{target}: {len(inputs)} inputs over {end:.1f} min of fuzzing; own coverage last grew in '
      f'minute {last_growth} ({last[0]} lines, {last[1]} branches)')
