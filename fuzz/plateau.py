#!/usr/bin/env python3
"""Fuzzes one target until it stops reaching new code of ours.

Runs afl-fuzz on the target and, every minute, replays the inputs it has added since through a
build made with --coverage. Fuzzing stops once the lines and branches of our own sources that
the queue reaches have not grown for QUIET minutes (or after MOST minutes in all). AFL++'s own
feedback counts the JSON and standard libraries' code inlined into the targets as well, so its
count of paths is no measure of when our code is exhausted; this is.

    plateau.py SOURCE_DIR FUZZ_BUILD COVERAGE_BUILD TARGET FINDINGS QUIET MOST [DICTIONARY]

Prints one line per minute that added coverage, then a summary line.
"""
import glob
import os
import signal
import subprocess
import sys
import time

from own_coverage import forget, reached, replay

source, fuzz_build, coverage_build, target, findings = sys.argv[1:6]
quiet, most = int(sys.argv[6]), int(sys.argv[7])
dictionary = sys.argv[8:9]
coverage_build = os.path.realpath(coverage_build)

environment = dict(os.environ)
environment.pop('ASAN_OPTIONS', None)
environment.update(UBSAN_OPTIONS='halt_on_error=1:abort_on_error=1:symbolize=0',
                   AFL_SKIP_CPUFREQ='1', AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES='1',
                   AFL_NO_UI='1', AFL_NO_AFFINITY='1')
command = ['afl-fuzz', '-i', f'{source}/fuzz/corpus/{target}', '-o', findings]
if dictionary:
    command += ['-x', dictionary[0]]
command += ['--', f'{fuzz_build}/fuzz/fuzz{target}']
log = open(f'{fuzz_build}/afl-{target}.log', 'w')
fuzzer = subprocess.Popen(command, env=environment, stdout=log, stderr=subprocess.STDOUT)

forget(coverage_build)
seen = set()
last, last_growth, minute = (0, 0), 0, 0
try:
    while minute < most and minute - last_growth < quiet:
        time.sleep(60)
        minute += 1
        if fuzzer.poll() is not None:
            sys.exit(f'{target}: afl-fuzz ended early; see {fuzz_build}/afl-{target}.log')
        new = sorted(set(glob.glob(f'{findings}/default/queue/id:*')) - seen)
        seen.update(new)
        replay(coverage_build, target, new)
        now = reached(source, coverage_build)
        if now != last:
            print(f'{target}: minute {minute}: {len(new)} new inputs, own lines {now[0]}, '
                  f'own branches {now[1]}', flush=True)
            last, last_growth = now, minute
finally:
    fuzzer.send_signal(signal.SIGINT)
    fuzzer.wait()

stats = {}
for line in open(f'{findings}/default/fuzzer_stats'):
    key, _, value = line.partition(':')
    stats[key.strip()] = value.strip()
crashes = len(glob.glob(f'{findings}/default/crashes/id:*'))
print(f'{target}: {minute} min, {stats.get("execs_done", "?")} runs, {len(seen)} inputs in the '
      f'queue, {crashes} failing; own coverage last grew in minute {last_growth} '
      f'({last[0]} lines, {last[1]} branches)'
      + ('' if minute - last_growth >= quiet else f'; stopped at the limit of {most} min'))
