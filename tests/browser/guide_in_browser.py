#!/usr/bin/env python3
"""Opens the HTML guide in headless Chromium and checks what a reader sees: every picture
loads (naturalWidth > 0), and each animated one (an animated WebP, the gallery's loops) moves:
two screenshots of it taken apart in time differ, while a still picture's do not.

usage: guide_in_browser.py GUIDE.html

Chromium is driven through its DevTools protocol on a pipe (--remote-debugging-pipe:
commands on descriptor 3, answers on 4, each a JSON text ended by a NUL), so nothing but the
standard library is needed and no port is opened. Chromium is found on PATH."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

TIMEOUT = 60.0  # seconds for the page and all its pictures


class Browser:
    def __init__(self, exe, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1280,900",
                "about:blank"]
        # Chromium's sandbox refuses to start as root; the machine's network is closed anyway.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        # The pipes may themselves sit on 3 and 4: moved out of the way first.
        def fds():
            os.dup2(to_child_r, 100)
            os.dup2(from_child_w, 101)
            os.dup2(100, 3)
            os.dup2(101, 4)

        self.proc = subprocess.Popen(args, preexec_fn=fds, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     close_fds=False)
        os.close(to_child_r)
        os.close(from_child_w)
        self.next_id = 0
        self.buffer = b""
        self.session = None

    def call(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_child, 1 << 16)
                if not chunk:
                    raise RuntimeError("chromium went away while answering " + method)
                self.buffer += chunk
            text, self.buffer = self.buffer.split(b"\0", 1)
            answer = json.loads(text)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + answer["error"].get("message", "error"))
                return answer.get("result", {})
        raise RuntimeError("no answer to " + method)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("page script failed: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def screenshot(browser, rect):
    shot = browser.call("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": rect["x"], "y": rect["y"], "width": rect["width"], "height": rect["height"],
                 "scale": 1}})
    return base64.b64decode(shot["data"])


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[3], file=sys.stderr)
        return 2
    page = os.path.abspath(sys.argv[1])
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if not exe:
        print("guide_in_browser: chromium is not on PATH (on Debian: apt install chromium)", file=sys.stderr)
        return 2
    failures = []
    with tempfile.TemporaryDirectory(prefix="guide-browser-") as profile:
        browser = Browser(exe, profile)
        try:
            pages = [t for t in browser.call("Target.getTargets", session=False)["targetInfos"]
                     if t["type"] == "page"]
            target = pages[0]["targetId"] if pages else browser.call(
                "Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
            browser.session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                           session=False)["sessionId"]
            browser.call("Page.enable")
            browser.call("Emulation.setDeviceMetricsOverride",
                         {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})
            browser.call("Page.navigate", {"url": "file://" + page})
            deadline = time.monotonic() + TIMEOUT
            while not browser.evaluate("document.readyState === 'complete' && "
                                       "[...document.images].every(i => i.complete)"):
                if time.monotonic() > deadline:
                    failures.append("the page and its pictures did not finish loading")
                    break
                time.sleep(0.2)
            images = browser.evaluate("""[...document.images].map((img, i) => ({
                index: i, alt: img.alt, width: img.naturalWidth,
                kind: (img.currentSrc.match(/^data:([^;,]+)/) || [, img.currentSrc.split('.').pop()])[1]}))""")
            if not images:
                failures.append("the page has no pictures")
            for img in images:
                if img["width"] <= 0:
                    failures.append("picture %d (%s) does not show" % (img["index"], img["alt"][:60]))
            moving = [i for i in images if i["kind"] in ("image/webp", "webp") and i["width"] > 0]
            still = [i for i in images if i["kind"] in ("image/png", "png") and i["width"] > 0][:1]
            for img in moving + still:
                rect = browser.evaluate("""(() => {
                    const img = document.images[%d];
                    img.scrollIntoView({block: 'center'});
                    const r = img.getBoundingClientRect();
                    return {x: r.left + window.scrollX, y: r.top + window.scrollY,
                            width: Math.max(1, r.width), height: Math.max(1, r.height)};
                })()""" % img["index"])
                time.sleep(0.3)
                first = screenshot(browser, rect)
                time.sleep(0.8)
                second = screenshot(browser, rect)
                changed = first != second
                if img in moving and not changed:
                    failures.append("moving picture %d (%s) did not move in 0.8 s" % (img["index"], img["alt"][:60]))
                if img in still and changed:
                    failures.append("still picture %d (%s) changed between screenshots" % (img["index"], img["alt"][:60]))
            print("guide_in_browser: %d pictures, all shown: %s; %d moving checked, %d still checked"
                  % (len(images), "yes" if all(i["width"] > 0 for i in images) else "no", len(moving), len(still)))
        finally:
            browser.close()
    for f in failures:
        print("guide_in_browser: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
