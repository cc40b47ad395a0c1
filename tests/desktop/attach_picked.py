#!/usr/bin/env python3
"""A file picked in the desktop's own file dialog is readable by the turn it is attached to.

The real desktop program under Xvfb with the fake model provider: the composer's attach button
opens the GTK file dialog, which is answered with the keyboard on a file outside every authorised
folder; the chip shows no refusal, the message goes, and the model's request carries the file's
text. The pick grants that one turn: the same file attached again without a pick is refused.

    attach_picked.py --zelvik build/zelvik [--keep DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from cat_windows import check, desktop_env, failures, run, start_desktop, stop_all, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
PROVIDER = os.path.join(HERE, "..", "fixtures", "provider_server.mjs")
SECRET = "紫色的长颈鹿在唱歌"


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    return urllib.request.urlopen(req, timeout=10).status


def requests_of(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/_requests", timeout=10) as r:
        return json.loads(r.read())


# Sets a React text box's value as typing would, then presses the send button.
SEND = """
    const box = document.querySelector('.composer-input');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, %s);
    box.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 100));
    document.querySelector('[data-action="send"]').click();
    return 'sent';"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zelvik", required=True)
    ap.add_argument("--keep")
    a = ap.parse_args()
    for tool in ("Xvfb", "xdpyinfo", "xdotool", "node"):
        if not shutil.which(tool):
            print(f"FAIL {tool} is missing (scripts/setup installs it)")
            return 1
    zelvik = os.path.abspath(a.zelvik)
    out_dir = os.path.realpath(a.keep or tempfile.mkdtemp(prefix="attach-picked-"))
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    home = os.path.join(out_dir, "home")
    # Outside the home and so outside every folder attachments may come from.
    picked = os.path.join(out_dir, "outside", "picked.txt")
    os.makedirs(os.path.dirname(picked))
    with open(picked, "w", encoding="utf-8") as f:
        f.write(SECRET + "\n")

    env = desktop_env(home)
    procs = []
    try:
        provider = subprocess.Popen(["node", PROVIDER], stdout=subprocess.PIPE, text=True)
        procs.append(provider)
        port = int(provider.stdout.readline().strip())
        post(f"http://127.0.0.1:{port}/_script/attach", {"replies": [{"text": "读到了"}], "repeat_last": True})

        probe = start_desktop(zelvik, env, out_dir, procs)
        check(probe is not None, "the main window shows the chat")
        if probe is None:
            return 1
        # Past the first run, with the fake provider bound to the three tiers.
        bound = probe.call("main", """
            for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
            const z = window.__zelvik;
            const added = await z.invokeEnvelope('add_provider_cmd', { req: { name: 'Fake', api_key: 'sk-fake-key-123456',
              protocol: 'openai', base_url: 'http://127.0.0.1:%d/s/attach/openai', models: ['m-1'], custom_headers: {} } });
            if (!added.ok) return added.error;
            for (const role of ['general', 'fast', 'pro']) {
              const r = await z.invokeEnvelope('switch_role_cmd', { req: { role, provider_id: added.data, protocol: 'openai', model_id: 'm-1' } });
              if (!r.ok) return r.error;
            }
            history.pushState(null, '', '/?new_task=' + crypto.randomUUID());
            dispatchEvent(new Event('zelvik:navigate'));
            location.reload();
            return 'bound';""" % port)
        check(bound[0] in ("ok", "timeout", "error"), f"the provider is bound ({bound})")
        ready = wait_for(lambda: probe.call("main", "return !!document.querySelector('[data-action=\"attach\"]') && !document.querySelector('.modal');")
                         == ("ok", True), 60)
        check(bool(ready), "the chat is back with its attach button and no dialog")

        # The attach button opens the desktop's file dialog; the file is typed in and taken.
        opened = probe.call("main", "document.querySelector('[data-action=\"attach\"]').click(); return 'clicked';")
        check(opened == ("ok", "clicked"), f"the attach button was pressed ({opened})")
        dialog = wait_for(lambda: run("xdotool", "search", "--name", "选择附件", env=env, check_rc=False).split(), 20)
        check(bool(dialog), "the file dialog opened")
        if dialog:
            # Ctrl+L opens the location field; the path, then Enter takes the file. A key that
            # reached the dialog before it was ready is lost, so the steps are made again until
            # the dialog has closed (Ctrl+A first: a path typed before is replaced, not added to).
            win = dialog[-1]
            def gone():
                return not run("xdotool", "search", "--name", "选择附件", env=env, check_rc=False).split()
            for _ in range(6):
                run("xdotool", "windowfocus", "--sync", win, env=env, check_rc=False)
                run("xdotool", "key", "--window", win, "ctrl+l", env=env, check_rc=False)
                run("xdotool", "key", "--window", win, "ctrl+a", env=env, check_rc=False)
                run("xdotool", "type", "--delay", "20", picked, env=env, check_rc=False)
                run("xdotool", "key", "Return", env=env, check_rc=False)
                if wait_for(gone, 15, at_least=0):
                    break
            check(gone(), "the file dialog took the typed path and closed")
        chip = wait_for(lambda: (lambda r: r if r[0] == "ok" and r[1] else None)(probe.call("main", """
            const c = document.querySelector('.composer-attachments .attachment');
            return c ? [c.getAttribute('data-attachment'), c.hasAttribute('data-unauthorised')] : null;""")), 20)
        check(bool(chip) and chip[1] == [picked, False],
              f"the picked file is attached and not marked as refused ({chip})")

        sent = probe.call("main", SEND % json.dumps("看看这个附件"))
        check(sent == ("ok", "sent"), f"the message was sent ({sent})")
        answer = "return [...document.querySelectorAll('.msg-assistant')].map((m) => m.textContent).join('|');"
        answered = wait_for(lambda: "读到了" in str(probe.call("main", answer)[1]), 30)
        check(bool(answered), "the model answered the turn")
        bodies = [r.get("body", "") for r in requests_of(port) if r.get("path", "").startswith("/s/attach/")]
        check(bool(bodies) and SECRET in bodies[-1] and "附件未授权" not in bodies[-1],
              f"the turn's request carries the picked file's text ({bodies[-1][:300] if bodies else None!r})")

        # The grant was for that turn: attached again without a pick, the file is refused.
        again = probe.call("main", """
            const z = window.__zelvik;
            const r = await z.invokeEnvelope('chat_assistant_stream', { req: { content: '再看一次', attachments: [%s],
              character_id: 'zelvik', mode: 'agent', session_id: crypto.randomUUID(), request_id: crypto.randomUUID(), history: [] } });
            return r.ok;""" % json.dumps(picked), seconds=30)
        bodies = [r.get("body", "") for r in requests_of(port) if r.get("path", "").startswith("/s/attach/")]
        check(again[0] == "ok" and bool(bodies) and "附件未授权" in bodies[-1] and SECRET not in bodies[-1],
              f"a second turn without a pick is refused the file ({again}, {bodies[-1][:300] if bodies else None!r})")
    finally:
        stop_all(procs, zelvik)
    print(f"logs in {out_dir}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
