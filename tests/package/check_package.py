#!/usr/bin/env python3
"""The release archives checked as a user receives them: dist/ holds exactly the Windows zip,
the Linux tarball and SHA256SUMS, named after the version (with the short commit unless the
commit carries the release tag); each archive holds exactly its files; the sums are right;
the DLL is the one the Windows check under Wine proved, byte for byte, and the other files
are the build's and the checkout's own; the guide is one HTML file with every picture of
docs/guide.md embedded and no link that leads nowhere.

Usage: check_package.py SOURCE_DIR LINUX_BUILD WIN_BUILD PROVEN_DLL_SHA256_FILE
"""
import base64
import hashlib
import html.parser
import os
import re
import subprocess
import sys
import tarfile
import zipfile

failures = []


def check(ok, what):
    print(("PASS " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
    return ok


def differs(found, want=None):
    """What was found instead, for a message; empty when it is what was wanted."""
    return "" if want is not None and found == want else " (found %s)" % ", ".join(found)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def git(source, *args):
    r = subprocess.run(["git", "-C", source, *args], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def release_stem(source, version):
    """QelVerdane-VERSION at the tag vVERSION, else with -g and the short commit; -dirty
    when tracked files have changes."""
    if git(source, "rev-parse", "HEAD") is None:
        return "QelVerdane-" + version
    stem = "QelVerdane-" + version
    if git(source, "describe", "--exact-match", "--tags", "--match", "v" + version, "HEAD") is None:
        stem += "-g" + git(source, "rev-parse", "--short=7", "HEAD")
    if git(source, "status", "--porcelain", "--untracked-files=no"):
        stem += "-dirty"
    return stem


class GuideParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.images, self.links, self.resources = set(), [], [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("id", "name"):
            if a.get(key):
                self.ids.add(a[key])
        if tag == "img":
            self.images.append(a.get("src") or "")
        elif tag == "a" and "href" in a:
            self.links.append(a["href"])
        elif tag in ("link", "script", "source", "iframe") and (a.get("href") or a.get("src")):
            self.resources.append(a.get("href") or a.get("src"))


def check_guide(guide, source):
    text = guide.decode("utf-8")
    parser = GuideParser()
    parser.feed(text)
    markdown = read(os.path.join(source, "docs", "guide.md")).decode("utf-8")
    # Pictures of the guide: ![alt](path), outside code.
    prose = re.sub(r"```.*?```", "", markdown, flags=re.S)
    pictures = sorted(set(re.findall(r"!\[[^\]]*\]\(\s*<?([^)\s>]+)", prose)))
    wanted = {sha256(read(os.path.normpath(os.path.join(source, "docs", p)))): p for p in pictures}
    embedded, outside = {}, []
    for src in parser.images:
        m = re.match(r"data:image/png;base64,(.*)$", src, re.S)
        if m:
            embedded[sha256(base64.b64decode(m.group(1)))] = True
        else:
            outside.append(src[:60])
    check(parser.images and not outside, "guide: its %d pictures are inside the file%s" %
          (len(parser.images), " (not: %s)" % ", ".join(outside) if outside else ""))
    check(len(pictures) > 20, "guide: shows the demo and a strip for every parameter (%d pictures)" % len(pictures))
    missing = [p for h, p in wanted.items() if h not in embedded]
    check(not missing, "guide: every picture of docs/guide.md is embedded, byte for byte %s" % (missing or ""))
    check(set(embedded) <= set(wanted), "guide: embeds no picture docs/guide.md does not show")
    check(not parser.resources or all(r.startswith("data:") for r in parser.resources),
          "guide: no style sheet or script outside the file")
    dead = []
    for href in parser.links:
        if href.startswith("#"):
            if href[1:] not in parser.ids:
                dead.append(href)
        elif not re.match(r"(https?|mailto):", href):
            dead.append(href)
    check(parser.links and not dead, "guide: %d links, each to a heading of the guide%s" %
          (len(parser.links), " (leading nowhere: %s)" % ", ".join(dead) if dead else ""))


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    source, linux, win, proven_file = sys.argv[1:]
    dist = os.path.join(source, "dist")
    version = subprocess.run([os.path.join(linux, "host", "ffglhost"), "--version"], capture_output=True,
                             text=True, check=True).stdout.split()[-1]
    stem = release_stem(source, version)
    win_name, linux_name = stem + "-windows-x64.zip", stem + "-linux-x86_64.tar.gz"
    found = sorted(os.listdir(dist))
    check(found == sorted([win_name, linux_name, "SHA256SUMS"]),
          "dist holds %s, %s and SHA256SUMS%s" % (win_name, linux_name,
                                                   differs(found, sorted([win_name, linux_name, "SHA256SUMS"]))))

    sums = {}
    for line in read(os.path.join(dist, "SHA256SUMS")).decode().splitlines():
        m = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if check(m is not None, "SHA256SUMS line %r reads as a sum and a name" % line):
            sums[m.group(2)] = m.group(1)
    check(set(sums) == {win_name, linux_name}, "SHA256SUMS names both archives and nothing else")
    for name in (win_name, linux_name):
        path = os.path.join(dist, name)
        if os.path.exists(path):
            check(sums.get(name) == sha256(read(path)), "SHA256SUMS has the sum of " + name)

    win_top = stem + "-windows-x64/"
    with zipfile.ZipFile(os.path.join(dist, win_name)) as z:
        names = sorted(z.namelist())
        want = sorted(win_top + n for n in ("QelVerdane.dll", "QelVerdane-guide.html", "CHANGELOG.md"))
        check(names == want, "%s holds exactly %s%s" % (win_name, ", ".join(want), differs(names, want)))
        win_files = {n[len(win_top):]: z.read(n) for n in names if n.startswith(win_top)}
    linux_top = stem + "-linux-x86_64/"
    with tarfile.open(os.path.join(dist, linux_name), "r:gz") as t:
        members = t.getmembers()
        names = sorted(m.name for m in members)
        want = sorted(linux_top + n for n in ("QelVerdane.so", "ffglhost", "QelVerdane-guide.html", "CHANGELOG.md"))
        check(names == want, "%s holds exactly %s%s" % (linux_name, ", ".join(want), differs(names, want)))
        check(all(m.isfile() for m in members), "%s holds regular files only" % linux_name)
        modes = {m.name[len(linux_top):]: m.mode for m in members}
        check(all(modes.get(n, 0) & 0o111 for n in ("QelVerdane.so", "ffglhost")),
              "the plug-in and ffglhost can be run as unpacked")
        linux_files = {m.name[len(linux_top):]: t.extractfile(m).read() for m in members if m.isfile()}

    proven = read(proven_file).decode().split()[0]
    dll = win_files.get("QelVerdane.dll", b"")
    check(sha256(dll) == proven, "the DLL is the one ./run wintest proved under Wine (sha256 %s)" % proven[:16])
    check(dll == read(os.path.join(win, "QelVerdane.dll")), "the DLL is build-win/QelVerdane.dll")
    check(linux_files.get("QelVerdane.so") == read(os.path.join(linux, "QelVerdane.so")),
          "the .so is the tested build's")
    check(linux_files.get("ffglhost") == read(os.path.join(linux, "host", "ffglhost")),
          "ffglhost is the tested build's")
    changelog = read(os.path.join(source, "CHANGELOG.md"))
    check(win_files.get("CHANGELOG.md") == changelog and linux_files.get("CHANGELOG.md") == changelog,
          "both archives carry CHANGELOG.md as it stands")
    guide = win_files.get("QelVerdane-guide.html", b"")
    check(guide and guide == linux_files.get("QelVerdane-guide.html"), "both archives carry the same guide")
    check(("\n## " + version + "\n").encode() in changelog, "CHANGELOG.md has an entry for " + version)
    if guide:
        check_guide(guide, source)

    print("package: %d checks failed" % len(failures) if failures else "package: all checks passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
