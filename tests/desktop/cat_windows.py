#!/usr/bin/env python3
"""The cats' windows in the real desktop program under Xvfb, with and without a compositor.

A game database with three cats on the desktop, one dead cat marked active and one that has been
in danger for eight days is written before the start; the start-up reopens the living cats'
windows, each in a place of its own, and the dying cat's window closes once its page has applied
the decay. Each window is checked as the X server sees it (size, depth, window-manager hints),
then on screen (see-through corners with picom, no black square without, no trail behind a moved
cat), always in a picture taken after the last change was asked for; the cats walk on their own,
one is dragged with the pointer (which is no click) and clicked right after (which is). With
picom the run also checks that an event sent by the main window reaches the right cat window,
and that a low-stat notification reaches a notification daemon (python3-dbusmock's) with the
cat's name escaped.

A third run starts with no cat at all: the first cat adopted on the cat panel is tagged "on the
desktop" only with its window open, already there when the tag shows; the panel's desktop toggle,
taking the cat off and putting it back, and the cat dismissing itself from its own window each
leave the window and the tag agreeing.

    cat_windows.py --zelvik build/zelvik [--keep DIR]
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

# id, name, active, dead, hunger, days in danger
CATS = [
    ("0f8fad5b-d9cb-469f-a165-70867728950e", "<i>橘猫</i>&", 1, 0, 5, None),  # hungry: the notification
    ("1f8fad5b-d9cb-469f-a165-70867728950e", "小白", 1, 0, 80, None),
    ("2f8fad5b-d9cb-469f-a165-70867728950e", "小黑", 1, 0, 80, None),
    ("3f8fad5b-d9cb-469f-a165-70867728950e", "阿灰", 1, 1, 80, None),  # dead: stays off the desktop
    ("4f8fad5b-d9cb-469f-a165-70867728950e", "阿花", 1, 0, 0, 8),  # dies when its window decays it
]
LIVING = [c[0] for c in CATS[:3]]
DYING = CATS[4][0]
HUNGRY_BODY = "&lt;i&gt;橘猫&lt;/i&gt;&amp; 快要饿坏了，快来喂食吧!"
ROOT_COLOUR = (0x3A, 0x7B, 0xD5)
# python3-dbusmock is Debian's: the interpreter running this script may be another one.
DBUSMOCK_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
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


# The oldest layout of the cats' table plus the death flag; the program's migration adds the other
# columns.
CATS_TABLE = (
    "CREATE TABLE purrnest_cats (id TEXT PRIMARY KEY, species_id TEXT NOT NULL, name TEXT NOT NULL, "
    "rarity TEXT NOT NULL, personality TEXT NOT NULL, hunger INTEGER NOT NULL DEFAULT 80, "
    "happiness INTEGER NOT NULL DEFAULT 80, energy INTEGER NOT NULL DEFAULT 100, "
    "affection INTEGER NOT NULL DEFAULT 0, is_active INTEGER NOT NULL DEFAULT 0, obtained_at TEXT NOT NULL, "
    "last_interaction TEXT NOT NULL, is_dead INTEGER NOT NULL DEFAULT 0, danger_since TEXT)")


def write_game(home):
    work = os.path.join(home, ".zelvik", "work")
    os.makedirs(work, mode=0o700)
    db = sqlite3.connect(os.path.join(work, "purrnest.sqlite3"))
    db.execute(CATS_TABLE)
    stamp = lambda days: time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(time.time() - days * 86400))
    now = stamp(0)
    for cat_id, name, active, dead, hunger, danger_days in CATS:
        db.execute(
            "INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, is_active, obtained_at, "
            "last_interaction, is_dead, hunger, danger_since) VALUES (?, 'orange_tabby', ?, 'common', 'lazy', ?, ?, ?, ?, ?, ?)",
            (cat_id, name, active, now, stamp(danger_days or 0), dead, hunger, stamp(danger_days) if danger_days else None))
    db.commit()
    db.close()


def start_xvfb(size):
    """An X server of our own on a display number well above the usual ones. Two runs may pick
    the same free number at once: the server whose process id is not in the display's lock file
    lost it (and exits), and the next number is tried."""
    for n in range(140, 400):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        display = f":{n}"
        proc = subprocess.Popen(["Xvfb", display, "-screen", "0", size + "x24", "-nolisten", "tcp"],
                                stderr=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=display)
        end = time.monotonic() + 15
        while proc.poll() is None and time.monotonic() < end:
            if subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        try:
            with open(f"/tmp/.X{n}-lock") as f:
                owner = int(f.read().strip() or 0)
        except (OSError, ValueError):
            owner = 0
        if proc.poll() is None and owner == proc.pid:
            return proc, display
        proc.kill()
        proc.wait()
    raise RuntimeError("no free X display")


def cat_windows(env):
    out = run("xdotool", "search", "--name", "^PurrNest$", env=env, check_rc=False)
    return [w for w in out.split()]


def wait_for(cond, seconds, at_least=60):
    """cond()'s first true value, asked every 0.2 s; its last value once the bound has passed. The
    bound is never under at_least seconds: a passing run never comes near it, and a machine busy
    many times over still gets there."""
    end = time.monotonic() + max(seconds, at_least)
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


def position(env, win):
    out = run("xdotool", "getwindowgeometry", "--shell", win, env=env, check_rc=False)
    f = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return (int(f.get("X", -1)), int(f.get("Y", -1)))


def desktop_env(home):
    """The environment of a run of the desktop program on a home of its own: the desktop session's
    variables and the program's own left out, the user folders under the home, no portal."""
    os.makedirs(home + "/run", mode=0o700, exist_ok=True)
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("XDG_", "DBUS_SESSION", "ZELVIK_", "WAYLAND_")) and k not in ("DISPLAY", "HOME")}
    return dict(base, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
                XDG_CONFIG_HOME=home + "/config", XDG_RUNTIME_DIR=home + "/run", NO_AT_BRIDGE="1",
                GTK_USE_PORTAL="0")


def start_desktop(zelvik, env, out_dir, procs, size="1280x800"):
    """An X server and a session bus of the run's own, then the program with its page probe (its
    output in out_dir/zelvik.log); what it starts goes into procs. Gives the probe once the main
    window shows the chat, or None."""
    xvfb, display = start_xvfb(size)
    procs.append(xvfb)
    env["DISPLAY"] = display
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, text=True)
    procs.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    probe = PageProbe(os.path.join(env["HOME"], "probe"))
    env.update(ZELVIK_TEST_COMMANDS="1", ZELVIK_TEST_PAGE_PROBE=probe.dir)
    log = open(os.path.join(out_dir, "zelvik.log"), "w")
    procs.append(subprocess.Popen([zelvik], env=env, stdout=log, stderr=log, start_new_session=True))
    ready = wait_for(lambda: probe.call("main", "return !!document.querySelector('[data-view=\"chat\"]');")
                     == ("ok", True), 60)
    return probe if ready else None


class PageProbe:
    """Runs an async function in one of the program's windows (the program's test-only probe)."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder, mode=0o700)
        os.mkfifo(os.path.join(folder, "probe.in"), 0o600)
        self.out = os.path.join(folder, "probe.out")
        open(self.out, "w").close()
        self.n = 0

    def call(self, label, body, seconds=10):
        self.n += 1
        rid = str(self.n)
        try:
            fd = os.open(os.path.join(self.dir, "probe.in"), os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return ("not listening", None)  # the program has not opened its end yet
        try:
            os.write(fd, (json.dumps({"id": rid, "label": label, "body": body}) + "\n").encode())
        finally:
            os.close(fd)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for line in open(self.out, encoding="utf-8"):
                answer = json.loads(line)
                if answer.get("id") == rid:
                    return ("ok", answer["ok"]) if "ok" in answer else ("error", answer.get("error"))
            time.sleep(0.05)
        return ("timeout", None)


class Marker:
    """The desktop's background and a small window of a known colour in the screen's top-left
    corner, drawn through Xlib on a connection kept for the run.

    The background is a pixmap of one colour, set on the root window and named in _XROOTPMAP_ID
    as desktops do: a compositor paints the desktop from that property, and without it picom
    repaints nothing where a window was, so every place a cat had been would stay on screen.

    Each `repaint` gives the marker a colour it has not had; a root grab that shows that colour
    was composed after every request made before the repaint (a compositor paints what it has
    been told in order), so it is not a stale picture."""

    SIZE = 6

    def __init__(self, display, background):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        for name in ("XMapRaised", "XClearWindow"):
            getattr(x11, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.dpy = x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.set_background(background)
        self.n = 0
        self.colour = self.next_colour()
        self.win = x11.XCreateSimpleWindow(self.dpy, x11.XDefaultRootWindow(self.dpy), 0, 0, self.SIZE, self.SIZE, 0, 0,
                                           self.pixel_value())
        x11.XMapRaised(self.dpy, self.win)
        x11.XSync(self.dpy, 0)

    def set_background(self, rgb):
        x11, dpy = self.x11, self.dpy
        x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
        x11.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCreatePixmap.restype = ctypes.c_ulong
        x11.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
        x11.XCreateGC.restype = ctypes.c_void_p
        x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint]
        x11.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        screen = x11.XDefaultScreen(dpy)
        root = x11.XDefaultRootWindow(dpy)
        w, h = x11.XDisplayWidth(dpy, screen), x11.XDisplayHeight(dpy, screen)
        pixmap = x11.XCreatePixmap(dpy, root, w, h, x11.XDefaultDepth(dpy, screen))
        gc = x11.XCreateGC(dpy, pixmap, 0, None)
        x11.XSetForeground(dpy, gc, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
        x11.XFillRectangle(dpy, pixmap, gc, 0, 0, w, h)
        x11.XFreeGC(dpy, gc)
        x11.XSetWindowBackgroundPixmap(dpy, root, pixmap)
        x11.XClearWindow(dpy, root)
        value = ctypes.c_ulong(pixmap)  # format 32 properties are longs on the client side
        pixmap_atom = x11.XInternAtom(dpy, b"PIXMAP", 0)
        for name in (b"_XROOTPMAP_ID", b"ESETROOT_PMAP_ID"):
            x11.XChangeProperty(dpy, root, x11.XInternAtom(dpy, name, 0), pixmap_atom, 32, 0, ctypes.byref(value), 1)
        x11.XSync(dpy, 0)

    def next_colour(self):
        self.n += 1
        return ((40 + 53 * self.n) % 216 + 20, (200 - 31 * self.n) % 216 + 20, (90 + 71 * self.n) % 216 + 20)

    def pixel_value(self):
        r, g, b = self.colour
        return (r << 16) | (g << 8) | b

    def repaint(self):
        self.colour = self.next_colour()
        self.x11.XSetWindowBackground(self.dpy, self.win, self.pixel_value())
        self.x11.XClearWindow(self.dpy, self.win)
        self.x11.XMapRaised(self.dpy, self.win)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def fresh_shot(env, marker, path, seconds=30):
    """A root grab taken after everything asked of the X server so far is on screen."""
    marker.repaint()
    end = time.monotonic() + seconds
    while True:
        run("import", "-window", "root", path, env=env)
        if close(pixel(path, 2, 2), marker.colour, 4):
            return True
        if time.monotonic() > end:
            return False
        time.sleep(0.05)


def yellow_outside(png, boxes, step=3):
    """Points of the cat's yellow outside the given (x, y, width, height) boxes: trails."""
    size = subprocess.run(["identify", "-format", "%w %h", png], capture_output=True, text=True, timeout=30).stdout.split()
    width, height = int(size[0]), int(size[1])
    raw = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], capture_output=True, timeout=30).stdout
    found = []
    for y in range(0, height, step):
        row = y * width * 3
        for x in range(0, width, step):
            i = row + x * 3
            if is_cat_yellow(raw[i:i + 3]) and not any(bx <= x < bx + bw and by <= y < by + bh for bx, by, bw, bh in boxes):
                found.append((x, y))
    return found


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
    base = dict(os.environ)
    for k in list(base):
        if k.startswith(("XDG_", "DBUS_SESSION", "ZELVIK_", "WAYLAND_")) or k in ("DISPLAY", "HOME"):
            del base[k]
    home = os.path.join(out_dir, "home-" + ("picom" if compositor else "plain"))
    # A kept folder of an earlier run (whose last web process may still be writing into it).
    wait_for(lambda: shutil.rmtree(home, ignore_errors=True) or not os.path.exists(home), 10)
    os.makedirs(home)
    write_game(home)
    env = dict(base, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
               XDG_CONFIG_HOME=home + "/config", XDG_RUNTIME_DIR=home + "/run", NO_AT_BRIDGE="1")
    os.makedirs(home + "/run", mode=0o700)
    procs = []
    marker = None
    try:
        xvfb, display = start_xvfb("1280x800")
        procs.append(xvfb)
        env["DISPLAY"] = display
        wait_for(lambda: subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0, 15)
        # A coloured desktop, and the marker that tells a fresh picture from a stale one.
        marker = Marker(display, ROOT_COLOUR)
        if compositor:
            procs.append(subprocess.Popen(["picom", "--backend", "xrender", "--no-fading-openclose"], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            # Up once it has made the window it claims the compositor's selection with, before the
            # program's windows open (a fixed second here was what a busy machine may not keep).
            check(wait_for(lambda: '"picom": ("picom"' in run("xwininfo", "-root", "-tree", env=env), 15),
                  "picom took the screen")
        # A session bus of our own, shared by the program, the stand-in notification daemon and us.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                               stdout=subprocess.PIPE, text=True)
        procs.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        notify_log = os.path.join(out_dir, "notifications-" + ("picom" if compositor else "plain") + ".log")
        if compositor:
            open(notify_log, "w").close()
            procs.append(subprocess.Popen([DBUSMOCK_PYTHON, "-m", "dbusmock", "--session", "-t", "notification_daemon",
                                           "-l", notify_log], env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        probe = PageProbe(os.path.join(home, "probe"))
        env.update(ZELVIK_TEST_COMMANDS="1", ZELVIK_TEST_PAGE_PROBE=probe.dir)
        log = open(os.path.join(out_dir, "zelvik-" + ("picom" if compositor else "plain") + ".log"), "w")
        procs.append(subprocess.Popen([zelvik], env=env, stdout=log, stderr=log, start_new_session=True))
        label = "with picom" if compositor else "without a compositor"

        # Where each cat window is first seen: before its page has walked it, that is where the
        # shell put it.
        first_seen = {}

        def all_seen():
            for w in cat_windows(env):
                if w not in first_seen:
                    first_seen[w] = position(env, w)
            return len(first_seen) >= len(CATS) - 1  # the dead cat's window is not opened
        wait_for(all_seen, 60)

        # The dying cat's window opens with the others and closes once its page has decayed it.
        db_path = os.path.join(home, ".zelvik", "work", "purrnest.sqlite3")

        def dying_state():
            db = sqlite3.connect(db_path, timeout=5)
            try:
                return db.execute("SELECT is_dead, is_active FROM purrnest_cats WHERE id = ?", (DYING,)).fetchone()
            finally:
                db.close()

        check(wait_for(lambda: dying_state() == (1, 0), 60), f"{label}: the cat in danger for 8 days died and left the desktop ({dying_state()})")
        check(wait_for(lambda: probe.call("purrnest_" + DYING, "return 1") == ("error", "no such window"), 20),
              f"{label}: the dead cat's window is closed")
        wins = wait_for(lambda: len(cat_windows(env)) == 3 and cat_windows(env), 60) or []
        check(len(wins) == 3, f"{label}: the three living cats' windows are open (found {len(cat_windows(env))})")
        # Each opened in a place of its own on the screen (1280 × 800), not on top of another.
        starts = [first_seen.get(w) for w in wins]
        check(all(s and 0 <= s[0] <= 1280 - 130 and 0 <= s[1] <= 800 - 130 for s in starts),
              f"{label}: every cat window opened on the screen ({starts})")
        apart = all(a and b and (abs(a[0] - b[0]) >= 130 or abs(a[1] - b[1]) >= 130)
                    for i, a in enumerate(starts) for b in starts[i + 1:])
        check(apart, f"{label}: the cat windows opened apart, none over another ({starts})")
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

        # Which X window shows which cat: its page's own position against the X server's.
        by_cat = {}

        def match_windows():
            for cat_id in LIVING:
                pos = probe.call("purrnest_" + cat_id, "const p = await window.__zelvik.invoke('plugin:window|outer_position'); return [p.x, p.y];")
                for win in wins:
                    if pos[0] == "ok" and position(env, win) == tuple(pos[1]):
                        by_cat[cat_id] = win
            return len(by_cat) == 3

        wait_for(match_windows, 20)
        check(len(by_cat) == 3, f"{label}: each cat's window is found by its position ({len(by_cat)})")

        # The cats walk on their own: some window's position changes between two samples.
        first = {w: position(env, w) for w in wins}
        moved = wait_for(lambda: [w for w in wins if position(env, w) != first[w]], 20)
        check(bool(moved), f"{label}: a cat window moved by itself ({first})")

        # On screen: the main window out of the way; each cat wherever it walked to.
        def main_windows():
            found = run("xdotool", "search", "--onlyvisible", "--class", "zelvik", env=env, check_rc=False).split()
            return [w for w in found if w not in wins]

        for other in wait_for(main_windows, 30) or []:
            run("xdotool", "windowunmap", "--sync", other, env=env, check_rc=False)
        spots = [(300 + 250 * i, 400) for i in range(len(wins))]
        for win, (x, y) in zip(wins, spots):
            run("xdotool", "windowmove", win, str(x), str(y), env=env)
            run("xdotool", "windowraise", win, env=env)
        shot = os.path.join(out_dir, "screen-" + ("picom" if compositor else "plain") + ".png")
        seen = {}

        def boxes():
            out = []
            for w in wins:
                g = geometry(env, w)
                out.append((int(g.get("Absolute upper-left X", -1)), int(g.get("Absolute upper-left Y", -1)),
                            int(g.get("Width", 0)), int(g.get("Height", 0))))
            return out

        def cats_drawn():
            # Every cat's face (the sprite's yellow) is on screen where its window is now, in a
            # picture taken after the windows were put there (the main window may be shown only now).
            for other in main_windows():
                run("xdotool", "windowunmap", "--sync", other, env=env, check_rc=False)
            where = [position(env, w) for w in wins]
            if not fresh_shot(env, marker, shot):
                return False
            if where != [position(env, w) for w in wins]:
                return False  # a cat walked while the screen was read
            if main_windows():
                return False  # the main window was shown after it was hidden, maybe under a cat
            seen["at"] = where
            return all(any(is_cat_yellow(pixel(shot, x + dx, y + 45)) for dx in (55, 65, 75)) for x, y in where)

        check(wait_for(cats_drawn, 180), f"{label}: every cat is drawn in its window ({seen.get('at')})")
        if wins and seen.get("at"):
            x, y = seen["at"][0]
            outside = pixel(shot, x - 20, y + 150)  # the desktop beside the window
            corner = pixel(shot, x + 2, y + 2)
            check(close(outside, ROOT_COLOUR), f"{label}: the desktop beside the window shows its own colour ({outside})")
            check(close(corner, outside), f"{label}: the window's corner shows the desktop {outside}, got {corner}")
            check(not close(corner, (255, 255, 255), 4), f"{label}: the corner is not the page's white")
            inside = pixel(shot, x + 8, y + 65)
            check(inside != (0, 0, 0), f"{label}: no black square ({inside} at the window's edge)")

        # A cat moved along leaves nothing behind: once the screen shows where it is now, the
        # sprite's yellow is nowhere outside the cats' windows.
        if wins and seen.get("at"):
            x, y = seen["at"][0]
            for n in range(1, 13):
                run("xdotool", "windowmove", wins[0], str(x + 12 * n), str(y - 6 * n), env=env)
                time.sleep(0.05)
            trails = []

            def no_trails():
                before = boxes()
                ok = fresh_shot(env, marker, shot)
                after = boxes()
                marker_box = (0, 0, Marker.SIZE, Marker.SIZE)
                # A cat that walked on during the shot was drawn somewhere on its short way from
                # before to after: the box spanning both is where it may be, not a trail.
                swept = [(min(b[0], a[0]), min(b[1], a[1]), max(b[0] + b[2], a[0] + a[2]) - min(b[0], a[0]),
                          max(b[1] + b[3], a[1] + a[3]) - min(b[1], a[1])) for b, a in zip(before, after)]
                near = all(abs(b[0] - a[0]) <= 40 and abs(b[1] - a[1]) <= 40 for b, a in zip(before, after))
                trails[:] = yellow_outside(shot, swept + [marker_box]) if ok and near else ["not settled"]
                return not trails

            check(wait_for(no_trails, 10), f"{label}: a moved cat leaves no trail ({trails[:5]})")
            # Its page took the move as the walk's new start: the cat walks on from there and does
            # not jump back to where it had been.
            to = (x + 12 * 12, y - 6 * 12)
            now = position(env, wins[0])
            check(abs(now[0] - to[0]) + abs(now[1] - to[1]) < abs(now[0] - x) + abs(now[1] - y),
                  f"{label}: a cat moved by someone else walks on from there ({(x, y)} → {to}, now {now})")

        # A press and a move drag the window with the pointer, and that press is no click.
        win = by_cat.get(LIVING[1])
        if win:
            plays = lambda: probe.call("purrnest_" + LIVING[1], "return document.querySelector('.cat-window').dataset.plays;")
            before_plays = plays()
            run("xdotool", "windowraise", win, env=env)  # above any cat that walked over it
            x, y = position(env, win)
            run("xdotool", "mousemove", str(x + 65), str(y + 40), "mousedown", "1", env=env)
            for n in range(1, 11):
                run("xdotool", "mousemove", str(x + 65 + 10 * n), str(y + 40 + 5 * n), env=env)
                time.sleep(0.05)
            run("xdotool", "mouseup", "1", env=env)
            # The pressed cat holds still (under load a step or two of its walk asked for just before
            # may still land); the drag starts at the first step or two (the page asks for it once
            # the pointer has moved) and follows the rest: the window has come along most of the
            # way, and the pointer is on the cat near where it pressed.
            px, py = x + 65 + 100, y + 40 + 50

            def taken_along():
                ax, ay = position(env, win)
                return ax - x >= 60 and ay - y >= 30 and 45 <= px - ax <= 100 and 25 <= py - ay <= 65

            dragged = wait_for(taken_along, 5)
            ax, ay = position(env, win)
            check(dragged, f"{label}: dragging takes the window along with the pointer ({x},{y} → {ax},{ay}, "
                           f"pointer at {px - ax},{py - ay} in it)")
            check(plays() == before_plays == ("ok", "0"), f"{label}: the drag is no click ({before_plays} → {plays()})")
            # A press and release in place right after the drag is a click: the cat is played with.
            run("xdotool", "windowraise", win, env=env)
            x, y = position(env, win)
            run("xdotool", "mousemove", str(x + 65), str(y + 45), "click", "1", env=env)
            state = "const w = document.querySelector('.cat-window'); return [w.dataset.dragging || '', document.querySelector('.cat-notice')?.textContent || ''];"
            check(wait_for(lambda: plays() == ("ok", "1"), 10),
                  f"{label}: a click on the cat right after the drag plays with it ({plays()}, {probe.call('purrnest_' + LIVING[1], state)}, at {position(env, win)} after {(x, y)})")

        if compositor:
            # The main window sends a cat-fed event: the fed cat's window eats and shows the new
            # values, the other cats' windows keep theirs. The eating is noted as it starts (a
            # neighbour's greeting or the end of the bite may replace it before a look comes back).
            watch = probe.call("purrnest_" + LIVING[2], """
                window.__skillsSeen = [];
                const note = () => {
                  const s = document.querySelector('.cat-body')?.dataset.skill;
                  if (s && window.__skillsSeen[window.__skillsSeen.length - 1] !== s) window.__skillsSeen.push(s);
                };
                new MutationObserver(note).observe(document.querySelector('.cat-window'),
                  { subtree: true, childList: true, attributes: true, attributeFilter: ['data-skill'] });
                return true;""")
            check(watch == ("ok", True), f"{label}: the fed cat's window is watched ({watch})")
            fed = probe.call("main", """
                const z = window.__zelvik;
                const cat = (await z.invoke('purrnest_list_cats')).find((c) => c.id === %s);
                await z.invoke('plugin:event|emit', { event: 'purrnest:cat-fed', payload: { ...cat, hunger: 42 } });
                return cat.hunger;""" % json.dumps(LIVING[2]))
            check(fed[0] == "ok" and fed[1] != 42, f"{label}: the main window sent cat-fed ({fed})")
            look = "const w = document.querySelector('.cat-window'); return [w.dataset.hunger, (window.__skillsSeen || []).join(',')];"
            got = wait_for(lambda: (lambda r: r if r[0] == "ok" and r[1][0] == "42" and "eat" in r[1][1].split(",") else None)(
                probe.call("purrnest_" + LIVING[2], look)), 10)
            check(bool(got), f"{label}: cat-fed reaches the fed cat's window, which eats ({probe.call('purrnest_' + LIVING[2], look)})")
            other = probe.call("purrnest_" + LIVING[1], look)
            check(other[0] == "ok" and other[1][0] != "42", f"{label}: another cat's window ignores it ({other})")

            # The hungry cat raises a notification; its name is escaped for the daemon's markup.
            sent = probe.call("main", "return await window.__zelvik.invoke('purrnest_check_cat_notifications');")
            check(sent == ("ok", None), f"{label}: check_cat_notifications answers null ({sent})")
            line = wait_for(lambda: next((l for l in open(notify_log, encoding="utf-8") if " Notify " in l), None), 10)
            check(bool(line) and "🐱 猫咪饿了!" in line and HUNGRY_BODY in line,
                  f"{label}: the daemon got the hunger warning with the name escaped ({line!r})")
            shots = os.path.join(out_dir, "menu-picom.png")
            # The care menu on a right click: the window grows to 200 × 400.
            win = by_cat.get(LIVING[0])
            if win:
                x, y = position(env, win)
                run("xdotool", "mousemove", str(x + 65), str(y + 45), "click", "3", env=env)
                grown = wait_for(lambda: (lambda g: g if g.get("Width") == "200" and g.get("Height") == "400" else None)(geometry(env, win)), 10)
                check(bool(grown), f"{label}: a right click opens the menu in a 200 × 400 window ({geometry(env, win).get('Width')} × {geometry(env, win).get('Height')})")
                # The menu takes the focus as it opens, and Escape closes it with the focus back on
                # the cat, the menu's button.
                focus = "const a = document.activeElement; return [a?.getAttribute('role') || a?.tagName || '', a?.className || '', document.querySelector('.cat-window').dataset.mode];"
                inside = wait_for(lambda: (lambda r: r if r[0] == "ok" and r[1][0] == "menuitem" else None)(probe.call("purrnest_" + LIVING[0], focus)), 10)
                check(bool(inside), f"{label}: the open menu has the focus on its first item ({probe.call('purrnest_' + LIVING[0], focus)})")
                time.sleep(0.5)
                run("import", "-window", "root", shots, env=env)
                run("xdotool", "windowfocus", "--sync", win, env=env, check_rc=False)
                run("xdotool", "key", "Escape", env=env)
                escaped = wait_for(lambda: (lambda g: g if g.get("Width") == "130" and g.get("Height") == "130" else None)(geometry(env, win)), 10)
                back = probe.call("purrnest_" + LIVING[0], focus)
                check(bool(escaped) and back[0] == "ok" and back[1][1] == "cat-body" and back[1][2] == "cat",
                      f"{label}: Escape closes the menu, the window shrinks back and the cat has the focus ({geometry(env, win).get('Width')} × {geometry(env, win).get('Height')}, {back})")
                run("xdotool", "mousemove", str(x + 65), str(y + 45), "click", "3", env=env)
                check(bool(wait_for(lambda: (lambda g: g if g.get("Width") == "200" else None)(geometry(env, win)), 10)),
                      f"{label}: a right click opens the menu again ({geometry(env, win).get('Width')} × {geometry(env, win).get('Height')})")
                # Its close button shrinks the window back to the cat's 130 × 130: no invisible
                # box stays over the desktop.
                closed = probe.call("purrnest_" + LIVING[0], """
                    const b = [...document.querySelectorAll('.cat-menu-foot button')].find((e) => !e.dataset.action);
                    if (!b) return 'no close button';
                    b.click();
                    return 'clicked';""")
                shrunk = wait_for(lambda: (lambda g: g if g.get("Width") == "130" and g.get("Height") == "130" else None)(geometry(env, win)), 10)
                inner = probe.call("purrnest_" + LIVING[0], "return [document.querySelector('.cat-window').dataset.mode, innerWidth, innerHeight, await window.__zelvik.invoke('plugin:window|inner_size')];")
                check(closed == ("ok", "clicked") and bool(shrunk),
                      f"{label}: closing the menu shrinks the window back to 130 × 130 ({closed}, {geometry(env, win).get('Width')} × {geometry(env, win).get('Height')}, page {inner})")

        # A cat window may call the game's commands only.
        asked = probe.call("purrnest_" + LIVING[0], """
            const z = window.__zelvik;
            const cats = await z.invoke('purrnest_list_cats');
            try { await z.invoke('list_sessions'); return ['ran', cats.length]; }
            catch (e) { return [String((e && e.message) || e), cats.length]; }""")
        check(asked[0] == "ok" and asked[1][0] == "Command list_sessions not allowed by ACL" and asked[1][1] > 0,
              f"{label}: a cat window is refused a command outside the game's and still runs the game's ({asked})")

        # The main window's toggle closes every cat window, and the next one opens the living cats again.
        toggled = probe.call("main", "return await window.__zelvik.invoke('purrnest_toggle_window');")
        check(toggled[0] == "ok" and wait_for(lambda: not cat_windows(env), 20),
              f"{label}: toggle_window closes every cat window ({toggled}, {len(cat_windows(env))} left)")
        toggled = probe.call("main", "return await window.__zelvik.invoke('purrnest_toggle_window');")
        reopened = wait_for(lambda: (lambda ws: ws if len(ws) == len(LIVING) else None)(cat_windows(env)), 30) or []
        sizes = [(geometry(env, w).get("Width"), geometry(env, w).get("Height")) for w in reopened]
        check(toggled[0] == "ok" and len(reopened) == len(LIVING) and all(sz == ("130", "130") for sz in sizes),
              f"{label}: toggle_window opens the living cats' windows again at 130 × 130 ({toggled}, {sizes})")

        # The cat panel in the main window of the desktop program lists the game's cats.
        panel = probe.call("main", """
            const z = window.__zelvik;
            const cats = await z.invoke('purrnest_list_cats');
            history.pushState(null, '', '/purrnest-panel');
            dispatchEvent(new Event('zelvik:navigate'));
            const cards = () => document.querySelectorAll('.purrnest-cat-card').length;
            for (let i = 0; i < 200 && cards() < cats.length; ++i) await new Promise((r) => setTimeout(r, 50));
            return [cards(), cats.length];""", seconds=20)
        check(panel[0] == "ok" and panel[1][0] == panel[1][1] and panel[1][0] > 0,
              f"{label}: the cat panel in the main window lists every cat of the game ({panel})")
    finally:
        if marker:
            marker.close()
        stop_all(procs, zelvik)


# Runs in the main window's page: waits for a condition of the page (a function's first truthy
# value, asked every 50 ms, null after 10 s).
UNTIL = """
const until = async (f) => {
  for (let i = 0; i < 200; ++i) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
  return null;
};
const tags = () => [...document.querySelectorAll('.purrnest-cat-tags .purrnest-tag')]
  .map((t) => t.classList.contains('purrnest-tag-desk') ? 'desk' : t.classList.contains('purrnest-tag-away') ? 'away' : 'other');
"""


def adoption_run(zelvik, out_dir):
    home = os.path.join(out_dir, "home-adopt")
    wait_for(lambda: shutil.rmtree(home, ignore_errors=True) or not os.path.exists(home), 10)
    os.makedirs(home)
    env = desktop_env(home)
    procs = []
    label = "adopting"
    try:
        probe = start_desktop(zelvik, env, out_dir, procs)
        check(probe is not None, f"{label}: the desktop program shows the chat")
        if probe is None:
            return
        db_path = os.path.join(home, ".zelvik", "work", "purrnest.sqlite3")

        def active():
            db = sqlite3.connect(db_path, timeout=5)
            try:
                return [r[0] for r in db.execute("SELECT is_active FROM purrnest_cats")]
            finally:
                db.close()

        def step(what, body, expect_tags, windows, is_active):
            """One deed on the page; then the tags it shows, the X server's cat windows and the
            game's table agree, read the moment the page shows the tags it should."""
            got = probe.call("main", UNTIL + body + """
                const want = %s;
                return await until(() => JSON.stringify(tags()) === JSON.stringify(want) && tags());""" % json.dumps(expect_tags),
                             seconds=20)
            wins = cat_windows(env)
            check(got == ("ok", expect_tags) and len(wins) == windows,
                  f"{label}: {what}: tags {got}, {len(wins)} cat window(s) (want {expect_tags}, {windows})")
            check(active() == [is_active], f"{label}: {what}: the game has the cat {'on' if is_active else 'off'} the desktop ({active()})")
            return wins

        opened = probe.call("main", UNTIL + """
            history.pushState(null, '', '/purrnest-panel');
            dispatchEvent(new Event('zelvik:navigate'));
            const adopt = await until(() => document.querySelector('.purrnest-welcome button'));
            if (!adopt) return 'no adopt button';
            adopt.click();
            return 'clicked';""", seconds=20)
        check(opened == ("ok", "clicked"), f"{label}: the panel offers the first cat ({opened})")
        wins = step("the first cat adopted", "", ["desk"], 1, 1)
        if wins:
            g = geometry(env, wins[0])
            check(g.get("Width") == "130" and g.get("Height") == "130", f"{label}: its window is a cat's 130 × 130")
        shot = os.path.join(out_dir, "panel-adopted.png")
        run("import", "-window", "root", shot, env=env)

        toolbar_toggle = "document.querySelectorAll('.purrnest-toolbar > button')[1].click();"
        step("the desktop toggle puts the windows away", toolbar_toggle, ["away"], 0, 1)
        run("import", "-window", "root", os.path.join(out_dir, "panel-put-away.png"), env=env)
        step("the desktop toggle brings them back", toolbar_toggle, ["desk"], 1, 1)
        detail_toggle = """
            document.querySelector('.purrnest-cat-card').click();
            (await until(() => document.querySelectorAll('.purrnest-detail-actions > button')[1])).click();"""
        step("the cat taken off the desktop", detail_toggle, [], 0, 0)
        wins = step("the cat put on the desktop again", detail_toggle, ["desk"], 1, 1)

        # The cat dismisses itself from its own window's menu: the window goes, the cat stays on the
        # desktop's list, and the panel says it is put away once it is back in front.
        cat_id = sqlite3.connect(db_path).execute("SELECT id FROM purrnest_cats").fetchone()[0]
        shown = lambda: probe.call("purrnest_" + cat_id, "return !!document.querySelector('.cat-window .cat-stage');", seconds=3)
        check(wait_for(lambda: shown() == ("ok", True), 20), f"{label}: the cat is drawn in its window ({shown()})")
        dismissed = probe.call("purrnest_" + cat_id, UNTIL + """
            const cat = document.querySelector('.cat-window');
            cat.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
            const b = await until(() => document.querySelector('[data-action="dismiss"]'));
            if (!b) return 'no dismiss';
            setTimeout(() => b.click(), 100);  // after this answer, which the closing page could not send
            return 'clicking';""", seconds=20)
        check(dismissed == ("ok", "clicking"), f"{label}: the cat's menu offers to dismiss it ({dismissed})")
        check(wait_for(lambda: not cat_windows(env), 20), f"{label}: the dismissed cat's window closed")
        step("the panel back in front after the dismissal", "dispatchEvent(new Event('focus'));", ["away"], 0, 1)
    finally:
        stop_all(procs, zelvik)


def stop_all(procs, zelvik):
    """Ends what a check started, newest first: the program's whole process group, the rest alone."""
    for p in reversed(procs):
        try:
            os.killpg(p.pid, signal.SIGTERM) if p.args[0] == zelvik else p.terminate()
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
    for tool in ("Xvfb", "xdpyinfo", "xdotool", "xwininfo", "xprop", "picom", "import", "convert", "identify",
                 "dbus-daemon"):
        if not shutil.which(tool):
            print(f"FAIL {tool} is missing (scripts/setup installs it)")
            return 1
    if subprocess.run([DBUSMOCK_PYTHON, "-c", "import dbusmock"], capture_output=True).returncode != 0:
        print("FAIL python3-dbusmock is missing (scripts/setup installs it)")
        return 1
    out_dir = a.keep or tempfile.mkdtemp(prefix="cat-windows-")
    os.makedirs(out_dir, exist_ok=True)
    for compositor in (True, False):
        one_run(os.path.abspath(a.zelvik), out_dir, compositor)
    adoption_run(os.path.abspath(a.zelvik), out_dir)
    print(f"screens and logs in {out_dir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
