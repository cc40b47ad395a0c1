#!/usr/bin/env python3
"""Five cat windows walking on the desktop under Xvfb with picom: the main process's CPU, the
memory each extra window costs, and the time from opening a window to its first painted cat.

    xvfb-run is not needed: the script starts its own Xvfb, picom and session bus.
    bench/cat_windows.py build/zelvik [seconds=20] [opens=10]
"""

import importlib.util
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("cat_windows", os.path.join(here, "..", "tests", "desktop", "cat_windows.py"))
cw = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cw)

IDS = [f"{n}f8fad5b-d9cb-469f-a165-70867728950e" for n in range(5)]
PERSONALITIES = ["playful", "wild", "curious", "gentle", "lazy"]


def write_game(home, active):
    work = os.path.join(home, ".zelvik", "work")
    os.makedirs(work, mode=0o700)
    db = sqlite3.connect(os.path.join(work, "purrnest.sqlite3"))
    db.execute(cw.CATS_TABLE)
    now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
    for i, cat_id in enumerate(IDS):
        db.execute(
            "INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, is_active, obtained_at, "
            "last_interaction) VALUES (?, 'orange_tabby', ?, 'common', ?, ?, ?, ?)",
            (cat_id, f"猫{i}", PERSONALITIES[i], 1 if i < active else 0, now, now))
    db.commit()
    db.close()


def children(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except OSError:
                pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(kids.get(p, []))
    return tree


def pss_kib(pids, field="Pss:"):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class Desktop:
    def __init__(self, zelvik, active, folder):
        self.home = os.path.join(folder, f"home-{active}")
        shutil.rmtree(self.home, ignore_errors=True)
        os.makedirs(self.home)
        write_game(self.home, active)
        base = {k: v for k, v in os.environ.items()
                if not k.startswith(("XDG_", "DBUS_SESSION", "ZELVIK_", "WAYLAND_")) and k not in ("DISPLAY", "HOME")}
        h = self.home
        xvfb, display = cw.start_xvfb("1920x1080")
        self.procs = [xvfb]
        self.env = dict(base, DISPLAY=display, HOME=h, XDG_DATA_HOME=h + "/data", XDG_CACHE_HOME=h + "/cache",
                        XDG_CONFIG_HOME=h + "/config", XDG_RUNTIME_DIR=h + "/run", NO_AT_BRIDGE="1")
        os.makedirs(h + "/run", mode=0o700)
        cw.wait_for(lambda: subprocess.run(["xdpyinfo"], env=self.env, capture_output=True).returncode == 0, 15)
        self.procs.append(subprocess.Popen(["picom", "--backend", "xrender", "--no-fading-openclose"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                               stdout=subprocess.PIPE, text=True)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.probe = cw.PageProbe(os.path.join(h, "probe"))
        self.env.update(ZELVIK_TEST_COMMANDS="1", ZELVIK_TEST_PAGE_PROBE=self.probe.dir)
        self.log = open(os.path.join(folder, f"zelvik-{active}.log"), "w")
        self.zelvik = subprocess.Popen([zelvik], env=self.env, stdout=self.log, stderr=self.log, start_new_session=True)
        ok = cw.wait_for(lambda: all(self.painted(i) for i in IDS[:active]), 90)
        if not ok:
            raise RuntimeError(f"the {active} cat windows did not paint")

    def painted(self, cat_id):
        r = self.probe.call("purrnest_" + cat_id, "return document.documentElement.dataset.catPainted || null;", 5)
        return int(r[1]) if r[0] == "ok" and r[1] else None

    def settled_pss(self, seconds=10):
        # The figures once the tree has stopped growing: the largest of the last few readings, of
        # all its Pss and of its anonymous part alone (pages of files are shared with every other
        # process that maps the same libraries, so the whole moves with what else runs).
        readings = []
        for _ in range(seconds * 2):
            tree = children(self.zelvik.pid)
            readings.append((pss_kib(tree), pss_kib(tree, "Pss_Anon:")))
            time.sleep(0.5)
        return max(r[0] for r in readings[-6:]), max(r[1] for r in readings[-6:])

    def close(self):
        try:
            os.killpg(self.zelvik.pid, signal.SIGTERM)
            self.zelvik.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            self.zelvik.kill()
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def main():
    zelvik = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/zelvik")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    opens = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    folder = tempfile.mkdtemp(prefix="bench-cat-windows-")
    try:
        one = Desktop(zelvik, 1, folder)
        try:
            p1 = one.settled_pss()
        finally:
            one.close()
        five = Desktop(zelvik, 5, folder)
        try:
            p5 = five.settled_pss()
            clk = os.sysconf("SC_CLK_TCK")
            t0, c0 = time.monotonic(), cpu_ticks(five.zelvik.pid)
            time.sleep(seconds)
            t1, c1 = time.monotonic(), cpu_ticks(five.zelvik.pid)
            cpu = 100.0 * (c1 - c0) / clk / (t1 - t0)
            first_paints = []
            for _ in range(opens):
                closed = five.probe.call("main", "return await window.__zelvik.invoke('purrnest_toggle_cat_window', { input: { cat_id: %r } });" % IDS[0])
                if closed != ("ok", False):
                    raise RuntimeError(f"closing a cat window: {closed}")
                opened = five.probe.call("main", "const t = Date.now(); await window.__zelvik.invoke('purrnest_toggle_cat_window', { input: { cat_id: %r } }); return t;" % IDS[0])
                if opened[0] != "ok":
                    raise RuntimeError(f"opening a cat window: {opened}")
                painted = cw.wait_for(lambda: five.painted(IDS[0]), 30)
                first_paints.append(painted - opened[1])
        finally:
            five.close()
        print(f"main process CPU, 5 walking cat windows over {seconds} s: {cpu:.1f} % of one core")
        print(f"tree PSS: 1 window {p1[0] / 1024:.1f} MiB, 5 windows {p5[0] / 1024:.1f} MiB, "
              f"per extra window {(p5[0] - p1[0]) / 4 / 1024:.1f} MiB")
        print(f"  of it anonymous: 1 window {p1[1] / 1024:.1f} MiB, 5 windows {p5[1] / 1024:.1f} MiB, "
              f"per extra window {(p5[1] - p1[1]) / 4 / 1024:.1f} MiB")
        print(f"open to first paint over {opens} opens: median {statistics.median(first_paints):.0f} ms, "
              f"min {min(first_paints)} ms, max {max(first_paints)} ms")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
