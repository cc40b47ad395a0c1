#!/usr/bin/env python3
"""The chat page's own work in the desktop program's window (WebKitGTK under Xvfb), to weigh an
engine setting against the page's speed: runs alternate between the program as it is and the
program with the given environment (a JavaScriptCore option, say) when one is given.

    open     a 2,000-message session (mixed Markdown with code blocks; the page loads its last 200)
             from the address change to its last message painted (two frames after it is in the
             page), the first time and again after leaving it (the page's code warm)
    older    every older page of the session loaded (the "load older" button pressed until it goes)
    scroll   the whole session scrolled from bottom to top, 120 px per frame: frame times

    xvfb-run is not needed: the script starts its own Xvfb and session bus.
    bench/desktop_page.py build/zelvik [runs=5] [VAR=VALUE ...]
"""

import importlib.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
loader = importlib.util.spec_from_file_location("cat_windows", os.path.join(here, "..", "tests", "desktop", "cat_windows.py"))
cw = importlib.util.module_from_spec(loader)
loader.loader.exec_module(cw)

MESSAGES = 2000


def code(i):
    return f"```ts\nexport function f{i}(x: number): number {{\n  return x * {i} + 1; // step {i}\n}}\n```"


def write_session(home):
    """The same 2,000 messages as bench/chat_page.mjs, as the program stores a session."""
    folder = os.path.join(home, ".zelvik", "work", "sessions", "big")
    os.makedirs(folder, mode=0o700)
    stamp = "2026-01-01T00:00:00+00:00"
    with open(os.path.join(folder, "messages.jsonl"), "w", encoding="utf-8") as f:
        for i in range(MESSAGES):
            if i % 2 == 0:
                m = {"content": f"第 {i} 个问题：请解释一下 **这个** 函数，并给出例子。", "role": "user", "timestamp": stamp}
            else:
                tail = code(i) if i % 4 == 1 else "> 引用一段文字。\n\n| a | b |\n|---|---|\n| 1 | 2 |"
                m = {"content": f"## 回答 {i}\n\n这是一个 *Markdown* 回答，带有列表：\n\n- 第一点 `inline`\n"
                                f"- 第二点 [链接](https://example.com/{i})\n\n{tail}",
                     "model": "m-1", "role": "assistant", "timestamp": stamp}
            f.write(json.dumps(m, ensure_ascii=False) + "\n")
    state = {"id": "big", "state": "completed", "created_at": stamp, "updated_at": stamp,
             "project_path": os.path.join(home, ".zelvik", "work", "workspace", "big"),
             "message_count": MESSAGES, "steps": 0, "title": "大会话", "pid": None, "source": None,
             "source_label": None, "source_platform": None, "source_chat_id": None, "pinned": False,
             "character_id": None, "context_compression": None, "parent_session_id": None,
             "fork_at_message_index": None, "folder_id": None, "read_only": False}
    with open(os.path.join(folder, "state.json"), "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False, indent=2)


OPEN = """
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    history.pushState(null, '', '/?new_task=' + crypto.randomUUID());
    dispatchEvent(new Event('zelvik:navigate'));
    while (!document.querySelector('.chat-empty')) await frames();
    await frames();
    return await new Promise((resolve) => {
      const start = performance.now();
      history.pushState(null, '', '/?session=big&switch_token=' + Math.random());
      dispatchEvent(new Event('zelvik:navigate'));
      const check = () => {
        if (document.querySelector('.message-row[data-index="199"]'))
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
        else requestAnimationFrame(check);
      };
      check();
    });
"""

OLDER = """
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const start = performance.now();
    let pages = 0;
    const button = () => document.querySelector('.load-older button');
    for (let b; (b = button()); pages++) {
      const label = b.textContent;
      b.click();
      while (button() && button().textContent === label) await frames();
    }
    await frames();
    return [performance.now() - start, pages];
"""

SCROLL = """
    return await new Promise((resolve) => {
      const el = document.querySelector('.message-scroller');
      el.scrollTop = el.scrollHeight;
      const times = [];
      let last = performance.now();
      const step = () => {
        const now = performance.now();
        times.push(now - last);
        last = now;
        if (el.scrollTop <= 0) return resolve(times.slice(1));
        el.scrollTop -= 120;
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
"""


def one_run(zelvik, extra):
    home = tempfile.mkdtemp(prefix="zv-desktop-page-")
    procs = []
    try:
        write_session(home)
        env = cw.desktop_env(home)
        env.update(extra)
        probe = cw.start_desktop(zelvik, env, home, procs)
        if probe is None:
            raise RuntimeError("the main window did not show the chat; see " + os.path.join(home, "zelvik.log"))
        probe.call("main", "for (const k of ['welcomeShown', 'riskConfirmed', 'greeted'])"
                           " localStorage.setItem(`zelvik.chat.${k}`, '1'); location.reload(); return 1;")
        if not cw.wait_for(lambda: probe.call("main", "return !!document.querySelector('.composer-input') && !document.querySelector('.modal');")
                           == ("ok", True), 60):
            raise RuntimeError("the chat did not come back after its reload")
        figures = {}
        for name in ("open", "reopen"):
            got = probe.call("main", OPEN, 60)
            if got[0] != "ok" or not isinstance(got[1], (int, float)):
                raise RuntimeError(f"{name}: {got}")
            figures[name] = got[1]
        got = probe.call("main", OLDER, 120)
        if got[0] != "ok" or not got[1][1]:
            raise RuntimeError(f"older pages: {got}")
        figures["older"], figures["pages"] = got[1][0], got[1][1]
        got = probe.call("main", SCROLL, 120)
        if got[0] != "ok" or not got[1]:
            raise RuntimeError(f"scroll: {got}")
        frames = got[1]
        figures["scroll_median"] = statistics.median(frames)
        figures["scroll_p95"] = sorted(frames)[int(0.95 * (len(frames) - 1))]
        figures["scroll_under20"] = sum(1 for t in frames if t < 20) / len(frames)
        figures["frames"] = len(frames)
        return figures
    finally:
        for p in reversed(procs):
            try:
                if p.args and os.path.basename(str(p.args[0])) == os.path.basename(zelvik):
                    os.killpg(p.pid, signal.SIGTERM)
                else:
                    p.terminate()
                p.wait(timeout=20)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                p.kill()
        shutil.rmtree(home, ignore_errors=True)


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zelvik = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    extra = dict(a.split("=", 1) for a in sys.argv[3:])
    sides = [("as is", {})] + ([(" ".join(sys.argv[3:]), extra)] if extra else [])
    results = {name: [] for name, _ in sides}
    for run in range(runs):
        # The order turns each run, so that neither side always follows the other.
        for name, env in (sides if run % 2 == 0 else sides[::-1]):
            at = load()
            f = one_run(zelvik, env)
            results[name].append(f)
            print(f"run {run + 1} {name} (load {at}): open {f['open']:.0f} ms, again {f['reopen']:.0f} ms; "
                  f"{f['pages']} older pages in {f['older']:.0f} ms; scroll frames median {f['scroll_median']:.1f} "
                  f"p95 {f['scroll_p95']:.1f} ms, {100 * f['scroll_under20']:.1f} % under 20 ms ({f['frames']} frames)",
                  flush=True)
    for name, rs in results.items():
        med = lambda k: statistics.median(r[k] for r in rs)
        print(f"{name}, median of {len(rs)}: open {med('open'):.0f} ms, again {med('reopen'):.0f} ms; older pages "
              f"{med('older'):.0f} ms; scroll p95 {med('scroll_p95'):.1f} ms, {100 * med('scroll_under20'):.1f} % under 20 ms")


if __name__ == "__main__":
    main()
