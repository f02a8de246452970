#!/usr/bin/env python3
"""A desktop scene made from the accessibility tree headless Chromium builds for a local page.

usage: ax_tree_scene.py PAGE OUT [--times N]

Loads PAGE (an HTML file) in headless Chromium, driven over the DevTools protocol through
--remote-debugging-pipe, takes Accessibility.getFullAXTree and writes OUT/dump.json (the
protocol's nodes) and OUT/scene.json: one application "Chromium" whose one window holds the
tree with the roles macOS gives those nodes. With --times N it then takes the tree N times more
and prints {"ms_per_call": ..., "nodes": ...} for that work alone.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Chromium's roles as the macOS accessibility roles it presents them with; the rest are groups.
AX_ROLES = {
    "RootWebArea": "AXWebArea", "WebArea": "AXWebArea", "button": "AXButton", "link": "AXLink",
    "textbox": "AXTextField", "searchbox": "AXTextField", "checkbox": "AXCheckBox",
    "radio": "AXRadioButton", "combobox": "AXPopUpButton", "slider": "AXSlider",
    "heading": "AXHeading", "StaticText": "AXStaticText", "image": "AXImage", "list": "AXList",
    "table": "AXTable", "row": "AXRow", "cell": "AXCell", "tab": "AXTab", "tablist": "AXTabGroup",
    "switch": "AXCheckBox", "separator": "AXSplitter", "menuitem": "AXMenuItem",
}
PRESSABLE = {"AXButton", "AXLink", "AXCheckBox", "AXRadioButton", "AXPopUpButton", "AXMenuItem"}
# Text boxes that macOS does not expose; a closed select's popup is not in its tree either.
LEFT_OUT = {"InlineTextBox", "MenuListPopup"}


class Pipe:
    """DevTools messages over Chromium's pipe: JSON, each followed by a NUL byte."""

    def __init__(self, page_dir):
        self.profile = tempfile.mkdtemp(prefix="ax-scene-profile-")
        to_chrome, self._from_us = os.pipe()
        self._to_us, from_chrome = os.pipe()

        def descriptors():
            a, b = os.dup(to_chrome), os.dup(from_chrome)
            os.dup2(a, 3)
            os.dup2(b, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        chromium = shutil.which("chromium") or "chromium"
        self.process = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-pipe", "--user-data-dir=" + self.profile,
             "--allow-file-access-from-files", "about:blank"],
            preexec_fn=descriptors, close_fds=False, cwd=page_dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome)
        os.close(from_chrome)
        self.out = os.fdopen(self._from_us, "wb")
        self.inp = os.fdopen(self._to_us, "rb")
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.out.write(json.dumps(message).encode() + b"\0")
        self.out.flush()
        while True:
            while b"\0" not in self.buffer:
                chunk = self.inp.read1(1 << 20)
                if not chunk:
                    raise SystemExit("chromium closed its DevTools pipe")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise SystemExit(method + ": " + json.dumps(reply["error"]))
                return reply["result"]

    def close(self):
        try:
            self.call("Browser.close")
        except SystemExit:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def element(node, by_id):
    """The scene element of one exposed node, with its exposed descendants."""
    role = node.get("role", {}).get("value", "")
    ax_role = AX_ROLES.get(role, "AXGroup")
    out = {"role": ax_role}
    name = node.get("name", {}).get("value", "")
    value = node.get("value", {}).get("value")
    properties = {p["name"]: p["value"].get("value") for p in node.get("properties", [])}
    if ax_role == "AXStaticText":
        out["value"] = name
    elif name:
        out["title"] = name
    if ax_role == "AXCheckBox" or ax_role == "AXRadioButton":
        out["value"] = 1 if properties.get("checked") == "true" else 0
    elif value is not None and ax_role != "AXStaticText":
        out["value"] = str(value)
    if ax_role in PRESSABLE:
        out["actions"] = ["AXPress"]
    children = exposed_children(node, by_id)
    if children:
        out["children"] = children
    return out


def exposed_children(node, by_id):
    children = []
    for child_id in node.get("childIds", []):
        child = by_id.get(child_id)
        if child is None or child.get("role", {}).get("value") in LEFT_OUT:
            continue
        if child.get("ignored"):
            children.extend(exposed_children(child, by_id))
        else:
            children.append(element(child, by_id))
    return children


def main():
    args = sys.argv[1:]
    times = 0
    if "--times" in args:
        at = args.index("--times")
        times = int(args[at + 1])
        del args[at:at + 2]
    page, out_dir = os.path.abspath(args[0]), args[1]
    sys.setrecursionlimit(10000)
    pipe = Pipe(os.path.dirname(page))
    try:
        target = pipe.call("Target.createTarget", {"url": "about:blank"})
        session = pipe.call("Target.attachToTarget",
                            {"targetId": target["targetId"], "flatten": True})["sessionId"]
        pipe.call("Page.enable", session=session)
        pipe.call("Page.navigate", {"url": "file://" + page}, session=session)
        state = {"expression": "document.readyState", "returnByValue": True}
        deadline = time.monotonic() + 30
        while pipe.call("Runtime.evaluate", state, session=session)["result"]["value"] != "complete":
            if time.monotonic() > deadline:
                raise SystemExit("the page did not load")
            time.sleep(0.02)
        pipe.call("Accessibility.enable", session=session)
        nodes = pipe.call("Accessibility.getFullAXTree", session=session)["nodes"]
        if times:
            started = time.perf_counter()
            for _ in range(times):
                count = len(pipe.call("Accessibility.getFullAXTree", session=session)["nodes"])
            elapsed = time.perf_counter() - started
            print(json.dumps({"ms_per_call": elapsed * 1000 / times, "nodes": count}))
    finally:
        pipe.close()
    by_id = {n["nodeId"]: n for n in nodes}
    root = next(n for n in nodes if "parentId" not in n)
    title = root.get("name", {}).get("value", "")
    window = {"number": 1, "title": title, "bounds": [0, 0, 1280, 800],
              "tree": {"children": [element(root, by_id)]}}
    scene = {"applications": [{"name": "Chromium", "bundle_id": "org.chromium.Chromium",
                               "frontmost": True, "windows": [window]}]}
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "dump.json"), "w") as f:
        json.dump(nodes, f)
    with open(os.path.join(out_dir, "scene.json"), "w") as f:
        json.dump(scene, f)


if __name__ == "__main__":
    main()
