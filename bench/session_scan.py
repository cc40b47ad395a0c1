# The Python side of `bench_sessions list`: the scan a short script makes of the same sessions
# folder, doing what the first list_sessions of a process does. Each folder whose name is a valid
# session id gives a row from its state.json (parsed as JSON), its message count from
# messages.jsonl when the state has none (or there is no state.json); the rows are sorted newest
# first and the first 80 kept. Prints "scan-ms <ms> rows <n> peak-kib <kib>": the scan's own
# time (after the interpreter's start) and the process's peak resident memory.
#
#   python3 bench/session_scan.py SESSIONS_DIR
import json
import os
import re
import resource
import sys
import time
from datetime import datetime

VALID = re.compile(r'^[A-Za-z0-9_-]{1,128}$')


def count_lines(path):
    try:
        with open(path, 'rb') as f:
            return sum(1 for line in f if line.strip())
    except OSError:
        return 0


def seconds(text):
    try:
        return int(datetime.fromisoformat(text).timestamp())
    except (TypeError, ValueError):
        return 0


def scan(root):
    rows = []
    with os.scandir(root) as it:
        for e in it:
            if not e.is_dir(follow_symlinks=False) or not VALID.match(e.name):
                continue
            state = os.path.join(root, e.name, 'state.json')
            log = os.path.join(root, e.name, 'messages.jsonl')
            try:
                with open(state, 'rb') as f:
                    info = json.loads(f.read())
            except FileNotFoundError:
                if not os.path.exists(log):
                    continue
                info = {}
            except (OSError, ValueError):
                info = {}
            if not isinstance(info, dict):
                info = {}
            info['id'] = e.name
            if not info.get('message_count'):
                info['message_count'] = count_lines(log)
            rows.append(info)
    key = lambda r: (seconds(r.get('updated_at')) or seconds(r.get('created_at')), r['id'])
    rows.sort(key=key, reverse=True)
    return rows[:80], len(rows)


t0 = time.perf_counter()
page, total = scan(sys.argv[1])
ms = (time.perf_counter() - t0) * 1000
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f'scan-ms {ms:.3f} rows {total} peak-kib {peak}')
