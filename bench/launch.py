"""Starts one memory probe from a small process and reports the probe's ru_maxrss.

Run as `python -S launch.py PROGRAM ARGS...`: forks, runs the program in the child, waits
for it with wait4 and then prints one JSON line {"exit": ..., "child_maxrss_kib": ...}
after whatever the child printed. It imports nothing beyond os and sys, so the child
inherits almost no peak from it (see memory_probe.py).
"""

import os
import sys


def main() -> None:
    program = sys.argv[1:]
    child = os.fork()
    if child == 0:
        try:
            os.execv(program[0], program)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(child, 0)
    sys.stdout.write(f'{{"exit": {os.waitstatus_to_exitcode(status)}, "child_maxrss_kib": {usage.ru_maxrss}}}\n')


if __name__ == "__main__":
    main()
