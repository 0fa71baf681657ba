#!/usr/bin/env python3
"""Lists every line and branch that llvm-cov show reports as not executed.

    coverage_uncovered.py SHOW.txt ROOT

SHOW.txt is the output of llvm-cov show -show-line-counts -show-branches=count over several
files; each uncovered line is printed as file:line: source, each branch that never went one
way as file:line:column: branch never true / never false."""
import re
import sys

show, root = sys.argv[1], sys.argv[2].rstrip('/') + '/'
line_re = re.compile(r'^\s*(\d+)\|\s*([0-9.kMG]*)\|(.*)$')
branch_re = re.compile(r'Branch \((\d+):(\d+)\): \[True: ([0-9.kMG]+), False: ([0-9.kMG]+)\]')
current = None
lines = branches = 0
out = []
with open(show) as text:
    for raw in text:
        raw = raw.rstrip('\n')
        if raw.startswith(root) and raw.endswith(':'):
            current = raw[len(root):-1]
            continue
        match = line_re.match(raw)
        if match and current:
            number, count, source = match.groups()
            if count == '0':
                out.append(f'{current}:{number}: {source.strip()}')
                lines += 1
            continue
        match = branch_re.search(raw)
        if match and current:
            number, column, true, false = match.groups()
            for taken, name in ((true, 'true'), (false, 'false')):
                if taken == '0':
                    out.append(f'{current}:{number}:{column}: branch never {name}')
                    branches += 1
print('\n'.join(out))
print(f'not covered: {lines} lines, {branches} branch directions')
