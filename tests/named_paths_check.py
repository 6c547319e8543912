#!/usr/bin/env python3
"""Every program the README, the scripts and the benchmarks name inside a
build folder exists there after a build.

Run from the source tree after `scripts/build.sh build` and `scripts/fuzz.sh
build` (scripts/test.sh does). A build-bench path stands for the same path in
build: the benchmarks configure the same tree in Release. Paths that runs make
(the demo, data and screenshot folders) or that lie in a workshop are not
programs of this build and are skipped by the prefixes below.
"""
import glob
import os
import re
import sys

DOCUMENTS = ['README.md', 'bench/README.md', '.ci/run', 'scripts/*.sh', 'scripts/*/*.sh',
             'bench/*.sh', 'bench/*/*.sh']

# A build folder at the start of a word (not `.tools/build-cache`), or the
# scripts' `$build` / `$root/build…` variables.
NAMED = re.compile(r'(?<![\w./-])(?:\$root/)?(\$build|build(?:-[a-z]+)?)/([A-Za-z0-9_.<>/-]+)')

MADE_BY_RUNS = (
    'build/demo',               # scripts/run.sh makes it on every start
    'build-bench/data',         # the benchmarks' generated data
    'build/e2e-screenshots',    # the page tests' pictures
    'build/tests/workshop/ws',  # the workshop test's copy of the repository
    'build/player-template.exe', 'build/resources',  # inside a workshop, not this tree
)


def named_paths(root):
    found = {}
    for pattern in DOCUMENTS:
        for doc in sorted(glob.glob(os.path.join(root, pattern))):
            with open(doc, encoding='utf-8') as f:
                for n, line in enumerate(f, 1):
                    for m in NAMED.finditer(line):
                        folder = 'build' if m.group(1) == '$build' else m.group(1)
                        path = '%s/%s' % (folder, m.group(2).rstrip('.'))
                        found.setdefault(path, '%s:%d' % (os.path.relpath(doc, root), n))
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else '.')
    missing = []
    checked = 0
    for path, where in sorted(named_paths(root).items()):
        if path.startswith(MADE_BY_RUNS) or path.rstrip('/') in ('build', 'build-bench'):
            continue
        actual = re.sub(r'^build-bench/', 'build/', path)
        matches = glob.glob(os.path.join(root, re.sub(r'<[a-z]+>', '*', actual)))
        checked += 1
        if not matches:
            missing.append('%s (named in %s)' % (path, where))
    if missing:
        print('named but not built:\n  ' + '\n  '.join(missing), file=sys.stderr)
        return 1
    print('named paths: %d found' % checked)
    return 0


if __name__ == '__main__':
    sys.exit(main())
