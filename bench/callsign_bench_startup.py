#!/usr/bin/env python3
"""Times one-message runs of calldesk, process start to exit, on both SAMAPI paths.

Each run answers a fresh CALLQS.IN holding one callsign request in DIR (which holds
the BBS files); the run's wall time is taken around posix_spawn and waitpid, and so
is that of `sh -c :`, a shell's own start, as the floor. Prints the median and the
10th and 90th percentiles of each, and the median beyond the shell's.
"""
import argparse
import os
import shutil
import statistics
import sys
import time


def spawn_wait(argv, cwd, env):
    old = os.getcwd()
    os.chdir(cwd)
    try:
        devnull = os.open(os.devnull, os.O_RDWR)
        try:
            t0 = time.perf_counter_ns()
            pid = os.posix_spawn(argv[0], argv, env,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                               (os.POSIX_SPAWN_DUP2, devnull, 1)])
            _, status = os.waitpid(pid, 0)
            t1 = time.perf_counter_ns()
        finally:
            os.close(devnull)
    finally:
        os.chdir(old)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit('callsign_bench_startup: %s exited with %d' % (argv[0], status))
    return (t1 - t0) / 1e6


def summary(ms):
    ms = sorted(ms)
    p = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    return statistics.median(ms), p(0.1), p(0.9)


def main():
    a = argparse.ArgumentParser(description=__doc__)
    a.add_argument('--calldesk', required=True)
    a.add_argument('--dir', required=True, help='run directory with CALLDESK.CFG and the rest')
    a.add_argument('--message', required=True, help='CALLQS.IN of one message')
    a.add_argument('--db', required=True, help='sam.db for the embedded path')
    a.add_argument('--id', required=True, help='SAMAPI id of the running samapid')
    a.add_argument('--runs', type=int, default=200)
    args = a.parse_args()

    base = {k: v for k, v in os.environ.items() if k not in ('SAMDB', 'SAMAPI')}
    paths = {
        'embedded (SAMDB)': dict(base, SAMDB=args.db),
        'samapid (SAMAPI)': dict(base, SAMAPI=args.id),
    }
    shell = shutil.which('sh')
    times = {name: [] for name in list(paths) + ['sh -c :']}
    incoming = os.path.join(args.dir, 'CALLQS.IN')
    for _ in range(args.runs):
        # Interleaved, so that a busy moment of the machine falls on every path.
        for name, env in paths.items():
            shutil.copyfile(args.message, incoming)
            times[name].append(spawn_wait([args.calldesk], args.dir, env))
            if os.path.exists(incoming):
                sys.exit('callsign_bench_startup: %s left CALLQS.IN' % name)
        times['sh -c :'].append(spawn_wait([shell, '-c', ':'], args.dir, base))

    floor = statistics.median(times['sh -c :'])
    print('%-18s %10s %10s %10s %14s' % ('one message', 'median ms', 'p10 ms', 'p90 ms',
                                        'beyond sh ms'))
    for name, ms in times.items():
        med, p10, p90 = summary(ms)
        beyond = '' if name == 'sh -c :' else '%.2f' % (med - floor)
        print('%-18s %10.2f %10.2f %10.2f %14s' % (name, med, p10, p90, beyond))


if __name__ == '__main__':
    main()
