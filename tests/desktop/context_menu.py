#!/usr/bin/env python3
"""The desktop window's context menu is the program's own, not a browser's.

The real desktop program under Xvfb: a right click (xdotool) on a link of the chat and in the
composer shows the program's menu, in the page's language, with copy, paste and select all (and a
link's address) and nothing that navigates; each item does its deed, read back through the page
or the clipboard (xclip), and the page stays where it was. The menu is pictured with the window.

    context_menu.py --zelvik build/zelvik [--keep DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from cat_windows import check, desktop_env, failures, run, start_desktop, stop_all, wait_for

LINK = "https://example.com/zelvik-context-menu"
NAVIGATING = ("Back", "Forward", "Stop", "Reload", "Open", "后退", "前进", "重新载入", "打开")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zelvik", required=True)
    ap.add_argument("--keep")
    a = ap.parse_args()
    for tool in ("Xvfb", "xdpyinfo", "xdotool", "xclip", "import", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"FAIL {tool} is missing (scripts/setup installs it)")
            return 1
    zelvik = os.path.abspath(a.zelvik)
    out_dir = os.path.realpath(a.keep or tempfile.mkdtemp(prefix="context-menu-"))
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    env = desktop_env(os.path.join(out_dir, "home"))
    procs = []
    try:
        probe = start_desktop(zelvik, env, out_dir, procs)
        check(probe is not None, "the main window shows the chat")
        if probe is None:
            return 1
        menus = os.path.join(probe.dir, "context-menu.jsonl")

        def past_first_run(locale):
            probe.call("main", """
                for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
                localStorage.setItem('zelvik.locale', %s);
                location.reload();
                return 'reloaded';""" % json.dumps(locale))
            return wait_for(lambda: probe.call("main", """
                return document.documentElement.lang === %s && !!document.querySelector('.composer-input') &&
                  !document.querySelector('.modal');""" % json.dumps(locale)) == ("ok", True), 60)

        check(past_first_run("zh-CN"), "the chat is shown past the first run, in Chinese")
        win = wait_for(lambda: run("xdotool", "search", "--name", "^泽维克工作台$", env=env, check_rc=False).split(), 20)
        check(bool(win), "the main window is on the screen")
        win = win[0]

        def origin():
            out = run("xdotool", "getwindowgeometry", "--shell", win, env=env, check_rc=False)
            f = dict(line.split("=", 1) for line in out.split() if "=" in line)
            return int(f.get("X", 0)), int(f.get("Y", 0))

        def centre_of(selector):
            got = probe.call("main", """
                const el = document.querySelector(%s);
                if (!el) return null;
                el.scrollIntoView({ block: 'center' });
                const r = el.getBoundingClientRect();
                return [Math.round(r.left + Math.min(r.width / 2, 30)), Math.round(r.top + r.height / 2)];""" % json.dumps(selector))
            if got[0] != "ok" or not got[1]:
                return None
            x, y = origin()
            return x + got[1][0], y + got[1][1]

        def menus_seen():
            if not os.path.exists(menus):
                return []
            return [json.loads(line) for line in open(menus, encoding="utf-8") if line.strip()]

        def shown_windows():
            return set(run("xdotool", "search", "--onlyvisible", "--class", "zelvik", env=env, check_rc=False).split())

        popup = {}

        def right_click(selector):
            at = centre_of(selector)
            if not at:
                return None
            run("xdotool", "mousemove", "--sync", str(at[0]), str(at[1]), env=env, check_rc=False)
            # On a machine busy many times over the button's release can reach the menu after it
            # was mapped, away from it, and close it again: the user would click again, and so
            # does the test, until the popup's window shows.
            for _ in range(3):
                seen = len(menus_seen())
                before = shown_windows()
                run("xdotool", "click", "3", env=env, check_rc=False)
                shown = wait_for(lambda: len(menus_seen()) > seen, 15)
                # The popup takes the keyboard once it is mapped: until its window shows, keys would
                # go to the page (a Return in the composer would send the message).
                popup["mapped"] = wait_for(lambda: shown_windows() - before, 10, at_least=10)
                if not shown or popup["mapped"]:
                    break
                print("note: the menu's window did not show; clicking again", flush=True)
            return menus_seen()[-1] if shown else None

        def choose(menu, label):
            """The menu's item of that label, by the keyboard as a user would (Down skips the
            items that cannot be used)."""
            usable = [l for l, ok in zip(menu["labels"], menu["enabled"]) if ok] if menu else []
            if label not in usable:
                check(False, f"{label} can be chosen in {menu}")
                return
            if not popup.get("mapped"):
                print(f"note: no new window was seen for the menu before {label} was chosen", flush=True)
            for _ in range(usable.index(label) + 1):
                run("xdotool", "key", "Down", env=env, check_rc=False)
            run("xdotool", "key", "Return", env=env, check_rc=False)

        def clipboard():
            return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=env, capture_output=True,
                                  text=True, timeout=10).stdout

        where = lambda: probe.call("main", "return location.href;")[1]
        start = where()

        # ---- a link of the chat
        probe.call("main", """
            const p = document.querySelector('.chat-empty p') || document.querySelector('.chat-empty');
            const a = document.createElement('a');
            a.id = 'ctx-link'; a.href = %s; a.textContent = '一个链接';
            p.append(' ', a);
            return 'added';""" % json.dumps(LINK))
        menu = right_click("#ctx-link")
        check(menu is not None and menu["labels"] == ["复制链接", "全选"] and menu["link"],
              f"a link's menu is the program's, in Chinese ({menu})")
        check(menu is not None and menu["lang"] == "zh-CN", f"the menu followed the page's language ({menu})")
        check(menu is not None and not any(w in label for label in menu["labels"] for w in NAVIGATING),
              "nothing in the menu navigates")
        time.sleep(0.5)
        run("import", "-window", "root", os.path.join(out_dir, "menu-link.png"), env=env, check_rc=False)
        choose(menu, "复制链接")
        check(wait_for(lambda: clipboard() == LINK, 10), f"复制链接 put the link's address on the clipboard ({clipboard()!r})")
        check(where() == start, "the page stayed where it was")

        # ---- the composer: select all, copy, paste
        typed = "右键菜单里的全选和复制"
        probe.call("main", """
            const box = document.querySelector('.composer-input');
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, %s);
            box.dispatchEvent(new Event('input', { bubbles: true }));
            box.focus();
            box.setSelectionRange(0, 0);
            return 'typed';""" % json.dumps(typed))
        menu = right_click(".composer-input")
        check(menu is not None and menu["labels"] == ["复制", "粘贴", "全选"] and menu["editable"],
              f"the composer's menu has copy, paste and select all ({menu})")
        time.sleep(0.5)
        run("import", "-window", "root", os.path.join(out_dir, "menu-composer.png"), env=env, check_rc=False)
        check(menu is not None and menu["enabled"] == [False, True, True], f"copy waits for a selection ({menu})")
        choose(menu, "全选")
        selected = lambda: probe.call("main", """
            const box = document.querySelector('.composer-input');
            return [box.selectionStart, box.selectionEnd, box.value.length];""")[1]
        check(wait_for(lambda: (lambda s: s and s[0] == 0 and s[1] == s[2] and s[2] > 0)(selected()), 10),
              f"全选 selected the whole message ({selected()})")
        menu = right_click(".composer-input")
        check(menu is not None and menu["selection"] and menu["enabled"][0], f"with a selection, copy is offered ({menu})")
        choose(menu, "复制")
        check(wait_for(lambda: clipboard() == typed, 10), f"复制 copied the selection ({clipboard()!r})")

        pasted = "从剪贴板粘贴来的文字"
        subprocess.run(["xclip", "-selection", "clipboard"], input=pasted, env=env, text=True, timeout=10)
        probe.call("main", "const b = document.querySelector('.composer-input'); b.focus(); b.select(); return 1;")
        menu = right_click(".composer-input")
        choose(menu, "粘贴")
        value = lambda: probe.call("main", "return document.querySelector('.composer-input').value;")[1]
        check(wait_for(lambda: value() == pasted, 10), f"粘贴 put the clipboard's text in the composer ({value()!r})")
        check(where() == start, "the page is still the chat")

        # ---- another language
        check(past_first_run("en-US"), "the page is in English")
        menu = right_click(".composer-input")
        check(menu is not None and menu["labels"] == ["Copy", "Paste", "Select All"] and menu["lang"] == "en-US",
              f"the menu is in the page's language ({menu})")
        run("xdotool", "key", "Escape", env=env, check_rc=False)
    finally:
        stop_all(procs, zelvik)
    print(f"screens and logs in {out_dir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
