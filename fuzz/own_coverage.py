"""The lines and branches of our own sources (core/, tarnvoldd/, platform/, nss/) that a build
made with --coverage has reached so far, from its .gcda files."""
import glob
import json
import os
import subprocess

OWN_DIRECTORIES = ('core', 'tarnvoldd', 'platform', 'nss')


def reached(source, build):
    own = tuple(os.path.join(os.path.realpath(source), d) + '/' for d in OWN_DIRECTORIES)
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


def forget(build):
    for stale in glob.glob(f'{build}/**/*.gcda', recursive=True):
        os.remove(stale)


def replay(build, target, inputs):
    for start in range(0, len(inputs), 200):
        subprocess.run([f'{build}/fuzz/fuzz{target}'] + inputs[start:start + 200],
                       capture_output=True)
