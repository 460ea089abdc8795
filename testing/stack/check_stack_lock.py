#!/usr/bin/env python3
"""Finds fatal assertions between a bare OI_StackLock() and its OI_StackUnlock() in the tests,
fixtures, benchmarks and fuzz targets: a fatal assertion returns from the function, the unlock
never runs, and the next taker of the lock (a fixture's TearDown) waits for ever. A scoped
stacktest::StackLockScope (or checking after the unlock) is the sound form.

Usage: check_stack_lock.py SOURCE_DIR; lists each site, exits 1 when there is one."""
import os
import re
import sys

LOCK = re.compile(r'\bOI_StackLock\(\)')
UNLOCK = re.compile(r'\bOI_StackUnlock\(\)')
FATAL = re.compile(r'\b(ASSERT_[A-Z_]+|FAIL|GTEST_FAIL|GTEST_SKIP)\s*\(')
# A function or test case starts: a region never runs on past it.
START = re.compile(r'^(\S.*\)\s*(const\s*)?(override\s*)?\{?\s*$|(TEST|TEST_F|TEST_P)\()')
PARTS = ('tests/', 'testing/', 'bench/', 'fuzz/')


def sites(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith('.') and not d.startswith('build')]
        for name in files:
            if not name.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if not any(p in rel + '/' for p in PARTS):
                continue
            locked = None
            with open(path, errors='replace') as f:
                for number, line in enumerate(f, 1):
                    code = line.split('//')[0]
                    if START.match(line):
                        locked = None
                    if UNLOCK.search(code):
                        locked = None
                    elif LOCK.search(code):
                        locked = number
                    elif locked and FATAL.search(code):
                        yield f'{rel}:{number}: fatal assertion with the stack lock taken at line {locked} held'


def main():
    found = list(sites(sys.argv[1]))
    for s in found:
        print(s)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
