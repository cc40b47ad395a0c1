#!/usr/bin/env python3
"""The cats' windows in the real desktop program under Xvfb, with and without a compositor.

A game database with three cats on the desktop and one dead cat marked active is written before
the start; the start-up reopens the living cats' windows. Each window is checked as the X server
sees it (size, depth, window-manager hints), then on screen (see-through corners with picom, no
black square without), and one is dragged with the pointer.

    cat_windows.py --zelvik build/zelvik [--keep DIR]
"""

import argparse
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

CATS = [
    ("0f8fad5b-d9cb-469f-a165-70867728950e", "橘猫", 1, 0),
    ("1f8fad5b-d9cb-469f-a165-70867728950e", "小白", 1, 0),
    ("2f8fad5b-d9cb-469f-a165-70867728950e", "小黑", 1, 0),
    ("3f8fad5b-d9cb-469f-a165-70867728950e", "阿灰", 1, 1),  # dead: stays off the desktop
]
ROOT_COLOUR = (0x3A, 0x7B, 0xD5)
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(*args, env=None, check_rc=True):
    out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=30)
    if check_rc and out.returncode != 0:
        raise RuntimeError(f"{args}: {out.returncode} {out.stderr}")
    return out.stdout


def write_game(home):
    work = os.path.join(home, ".zelvik", "work")
    os.makedirs(work, mode=0o700)
    db = sqlite3.connect(os.path.join(work, "purrnest.sqlite3"))
    # The oldest layout plus the death flag; the program's migration adds the other columns.
    db.execute(
        "CREATE TABLE purrnest_cats (id TEXT PRIMARY KEY, species_id TEXT NOT NULL, name TEXT NOT NULL, "
        "rarity TEXT NOT NULL, personality TEXT NOT NULL, hunger INTEGER NOT NULL DEFAULT 80, "
        "happiness INTEGER NOT NULL DEFAULT 80, energy INTEGER NOT NULL DEFAULT 100, "
        "affection INTEGER NOT NULL DEFAULT 0, is_active INTEGER NOT NULL DEFAULT 0, obtained_at TEXT NOT NULL, "
        "last_interaction TEXT NOT NULL, is_dead INTEGER NOT NULL DEFAULT 0)")
    now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
    for cat_id, name, active, dead in CATS:
        db.execute(
            "INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, is_active, obtained_at, "
            "last_interaction, is_dead) VALUES (?, 'orange_tabby', ?, 'common', 'lazy', ?, ?, ?, ?)",
            (cat_id, name, active, now, now, dead))
    db.commit()
    db.close()


def free_display():
    for n in range(140, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise RuntimeError("no free X display")


def cat_windows(env):
    out = run("xdotool", "search", "--name", "^PurrNest$", env=env, check_rc=False)
    return [w for w in out.split()]


def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.2)
    return cond()


def geometry(env, win):
    info = run("xwininfo", "-id", win, env=env)
    fields = {}
    for line in info.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip()] = v.strip()
    return fields


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"], capture_output=True,
                         timeout=30).stdout
    return tuple(out[:3])


def is_cat_yellow(rgb):
    r, g, b = rgb
    return r > 200 and 140 < g < 230 and b < 120


def close(a, b, tolerance=12):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def one_run(zelvik, out_dir, compositor):
    display = free_display()
    base = dict(os.environ)
    for k in list(base):
        if k.startswith(("XDG_", "DBUS_SESSION", "ZELVIK_", "WAYLAND_")) or k in ("DISPLAY", "HOME"):
            del base[k]
    home = os.path.join(out_dir, "home-" + ("picom" if compositor else "plain"))
    shutil.rmtree(home, ignore_errors=True)  # a kept folder of an earlier run
    os.makedirs(home)
    write_game(home)
    env = dict(base, DISPLAY=display, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
               XDG_CONFIG_HOME=home + "/config", XDG_RUNTIME_DIR=home + "/run", NO_AT_BRIDGE="1")
    os.makedirs(home + "/run", mode=0o700)
    procs = []
    try:
        procs.append(subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                      stderr=subprocess.DEVNULL))
        wait_for(lambda: subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0, 15)
        # A coloured desktop (a root background pixmap: a bare colour is not in the root's pixels).
        backdrop = os.path.join(out_dir, "root.png")
        run("convert", "-size", "16x16", "xc:#%02x%02x%02x" % ROOT_COLOUR, backdrop)
        run("display", "-window", "root", backdrop, env=env, check_rc=False)  # sets it, then answers 1
        if compositor:
            procs.append(subprocess.Popen(["picom", "--backend", "xrender", "--no-fading-openclose"], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(1)
        log = open(os.path.join(out_dir, "zelvik-" + ("picom" if compositor else "plain") + ".log"), "w")
        procs.append(subprocess.Popen(["dbus-run-session", "--", zelvik], env=env, stdout=log, stderr=log,
                                      start_new_session=True))
        label = "with picom" if compositor else "without a compositor"

        wins = wait_for(lambda: len(cat_windows(env)) >= 3 and cat_windows(env), 60) or []
        check(len(wins) == 3, f"{label}: the start-up opens the three living cats' windows (found {len(wins)})")
        for win in wins:
            g = geometry(env, win)
            check(g.get("Width") == "130" and g.get("Height") == "130", f"{label}: window {win} is 130 × 130 ({g.get('Width')} × {g.get('Height')})")
            check(g.get("Depth") == ("32" if compositor else "24"), f"{label}: window {win} depth {g.get('Depth')}")
            props = run("xprop", "-id", win, "_NET_WM_STATE", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS", env=env)
            for atom in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
                check(atom in props, f"{label}: window {win} has {atom}")
            check("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0" in props, f"{label}: window {win} has no decorations")
            check("program specified minimum size: 130 by 130" in props and "program specified maximum size: 130 by 130" in props,
                  f"{label}: window {win} cannot be resized")

        # On screen: the main window out of the way, each cat on a clear spot of the desktop.
        def main_windows():
            found = run("xdotool", "search", "--onlyvisible", "--class", "zelvik", env=env, check_rc=False).split()
            return [w for w in found if w not in wins]

        for other in wait_for(main_windows, 30) or []:
            run("xdotool", "windowunmap", "--sync", other, env=env, check_rc=False)
        spots = [(300 + 200 * i, 450) for i in range(len(wins))]
        for win, (x, y) in zip(wins, spots):
            run("xdotool", "windowmove", win, str(x), str(y), env=env)
            run("xdotool", "windowraise", win, env=env)
        shot = os.path.join(out_dir, "screen-" + ("picom" if compositor else "plain") + ".png")

        def cats_drawn():
            # Every cat's face (the sprite's yellow) is on screen.
            run("import", "-window", "root", shot, env=env)
            return all(is_cat_yellow(pixel(shot, x + 65, y + 45)) for x, y in spots)

        check(wait_for(cats_drawn, 60), f"{label}: every cat is drawn in its window")
        if wins:
            x, y = spots[0]
            outside = pixel(shot, x - 20, y + 140)  # the desktop beside the window
            corner = pixel(shot, x + 2, y + 2)
            check(close(corner, outside), f"{label}: the window's corner shows the desktop {outside}, got {corner}")
            check(not close(corner, (255, 255, 255), 4), f"{label}: the corner is not the page's white")
            inside = pixel(shot, x + 8, y + 65)
            check(inside != (0, 0, 0), f"{label}: no black square ({inside} at the window's edge)")

            # A press and a move drag the window; a press without a move would be a click.
            before = run("xdotool", "getwindowgeometry", wins[0], env=env)
            run("xdotool", "mousemove", str(x + 65), str(y + 40), "mousedown", "1", env=env)
            for step in range(1, 11):
                run("xdotool", "mousemove", str(x + 65 + 10 * step), str(y + 40 + 5 * step), env=env)
                time.sleep(0.05)
            run("xdotool", "mouseup", "1", env=env)
            time.sleep(0.5)
            after = run("xdotool", "getwindowgeometry", wins[0], env=env)
            check(before != after, f"{label}: dragging moves the window ({before.split()[3:5]} → {after.split()[3:5]})")
    finally:
        for p in reversed(procs):
            try:
                os.killpg(p.pid, signal.SIGTERM) if p.args[0] == "dbus-run-session" else p.terminate()
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zelvik", required=True)
    ap.add_argument("--keep")
    a = ap.parse_args()
    for tool in ("Xvfb", "xdpyinfo", "display", "xdotool", "xwininfo", "xprop", "picom", "import", "convert",
                 "dbus-run-session"):
        if not shutil.which(tool):
            print(f"FAIL {tool} is missing (scripts/setup installs it)")
            return 1
    out_dir = a.keep or tempfile.mkdtemp(prefix="cat-windows-")
    os.makedirs(out_dir, exist_ok=True)
    for compositor in (True, False):
        one_run(os.path.abspath(a.zelvik), out_dir, compositor)
    print(f"screens and logs in {out_dir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
