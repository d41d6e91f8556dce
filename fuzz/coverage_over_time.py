#!/usr/bin/env python3
"""Coverage of our own sources by a fuzz target's queue, over fuzzing time.

Replays the queue that afl-fuzz left, in the order the inputs were found (the last "time:" in
each name, in milliseconds since the campaign began), a minute at a time, through a build made
with --coverage, and prints the lines and branches of core/, tarnvoldd/ and platform/ covered
after each minute that added inputs. AFL++'s own count of paths keeps growing with the JSON and
standard libraries' code inlined into the targets; this count shows when fuzzing stopped
reaching new code of ours.

    coverage_over_time.py SOURCE_DIR COVERAGE_BUILD_DIR TARGET QUEUE_DIR
"""
import glob
import json
import os
import re
import subprocess
import sys

source, build, target, queue = sys.argv[1:5]
build = os.path.realpath(build)
own = tuple(os.path.join(os.path.realpath(source), d) + '/' for d in ('core', 'tarnvoldd', 'platform'))


def found_at(path):
    return int(re.findall(r'time:(\d+)', os.path.basename(path))[-1])


def coverage():
    lines, branches = set(), set()
    for gcda in glob.glob(f'{build}/**/*.gcda', recursive=True):
        report = subprocess.run(['gcov', '--json-format', '--stdout', '--branch-probabilities',
                                 '-o', os.path.dirname(gcda), gcda],
                                capture_output=True, cwd=build).stdout.decode()
        for document in filter(str.strip, report.splitlines()):
            for file in json.loads(document)['files']:
                path = os.path.realpath(os.path.join(build, file['file']))
                if not path.startswith(own):
                    continue
                for line in file['lines']:
                    if line['count'] > 0:
                        lines.add((path, line['line_number']))
                    for i, branch in enumerate(line.get('branches', [])):
                        if branch['count'] > 0:
                            branches.add((path, line['line_number'], i))
    return len(lines), len(branches)


for stale in glob.glob(f'{build}/**/*.gcda', recursive=True):
    os.remove(stale)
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
        for start in range(0, len(batch), 200):
            subprocess.run([f'{build}/fuzz/fuzz{target}'] + batch[start:start + 200],
                           capture_output=True)
        now = coverage()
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
