#!/usr/bin/env python3
"""Writes an incoming exchange file of callsign requests for the callsign benchmark.

Messages alternate between a callsign in the subject and a text list of 24 callsigns
(one per line), from senders drawn from the same callsigns; one callsign in twenty
is not in the database. Same arguments give the same bytes.
"""
import argparse
import random
import sys


def active_calls(hd_path):
    calls = []
    with open(hd_path, 'rb') as f:
        for line in f:
            fields = line.rstrip(b'\r\n').split(b'|')
            if len(fields) > 5 and fields[0] == b'HD' and fields[5] == b'A':
                call = fields[4].decode('ascii', 'replace')
                if 3 <= len(call) <= 6:
                    calls.append(call)
    return calls


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('--hd', required=True, help='HD.dat of the database the batch is for')
    p.add_argument('--count', type=int, required=True, help='number of messages')
    p.add_argument('--out', required=True, help='the CALLQS.IN to write')
    p.add_argument('--seed', type=int, default=1)
    a = p.parse_args()

    calls = active_calls(a.hd)
    if len(calls) < 100:
        sys.exit('callsign_bench_batch: too few active licences in %s' % a.hd)
    rnd = random.Random(a.seed)

    def pick():
        if rnd.random() < 0.05:
            return 'N%dZZ%s' % (rnd.randrange(10), chr(65 + rnd.randrange(26)))
        return rnd.choice(calls)

    with open(a.out, 'w', newline='') as out:
        for n in range(a.count):
            sender = rnd.choice(calls)
            lines = ['SP CALLQS @ N0BBSX < %s $B%07d' % (sender, n)]
            if n % 2 == 0:
                lines += [pick(), 'R:261224/1200Z @:N0BBSX.#NH.USA.NA [Nashua]', 'Thanks']
            else:
                lines += ['', 'R:261224/1200Z @:N0BBSX.#NH.USA.NA [Nashua]']
                lines += [pick() for _ in range(24)]
            lines.append('/EX')
            out.write(''.join(l + '\r\n' for l in lines))


if __name__ == '__main__':
    main()
