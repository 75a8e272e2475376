#!/usr/bin/env python3
"""The release archives checked as a user receives them: dist/ holds exactly the Windows zip,
the Linux tarball, the symbols archive of each and SHA256SUMS, named after the version (with
the short commit unless the commit carries the release tag); each archive holds exactly its
files; the sums are right; the DLL is the one the Windows check under Wine proved, byte for
byte, and the other files are the build's and the checkout's own; the guide is one HTML file
with every picture of docs/guide.md embedded and no link that leads nowhere.

The binaries are the lean ones: stripped of their debug information, which the symbols
archives carry, each file matched to its binary by name, CRC32 (the binary's .gnu_debuglink)
and build-id, and a crash address in the stripped binary (its plugMain) reads back as its
function and source line; no path of the build machine (the checkout, the build directories,
the Windows libraries' prefix) is left in a shipped binary nor in its symbols; the DLL's
version resource carries the version ffglhost --version prints and the product's name.

Usage: check_package.py SOURCE_DIR LINUX_BUILD WIN_BUILD PROVEN_DLL_SHA256_FILE
"""
import base64
import hashlib
import html.parser
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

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
        # Still pictures are PNG, the loops animated WebP.
        m = re.match(r"data:image/(?:png|webp);base64,(.*)$", src, re.S)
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


# --- the binaries: just enough of ELF and PE to read their sections, symbols and resources ---

class Elf:
    """A 64-bit little-endian ELF file: its sections by name, its dynamic symbols."""

    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError("not a 64-bit little-endian ELF file")
        self.data = data
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        raw = []
        for i in range(shnum):
            name, kind, _, addr, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
            raw.append((name, kind, addr, offset, size))
        names_at = raw[shstrndx][3]
        self.sections = {}
        for name, kind, addr, offset, size in raw:
            end = data.index(b"\0", names_at + name)
            self.sections[data[names_at + name:end].decode()] = (kind, addr, offset, size)

    def contents(self, name):
        kind, _, offset, size = self.sections[name]
        return b"" if kind == 8 else self.data[offset:offset + size]  # SHT_NOBITS: none in the file

    def dynamic_symbol(self, wanted):
        symbols, names = self.contents(".dynsym"), self.contents(".dynstr")
        for at in range(0, len(symbols), 24):
            name, _, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", symbols, at)
            if shndx and names[name:names.index(b"\0", name)].decode() == wanted:
                return value
        return None


class Pe:
    """A PE32+ file: its image base, sections by name (long names from the COFF string table),
    exports and data directories."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("not a PE file")
        self.data = data
        pe, = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        _, nsections, _, symtab, nsymbols, optsize, _ = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise ValueError("not PE32+")
        self.image_base, = struct.unpack_from("<Q", data, opt + 24)
        ndirs, = struct.unpack_from("<I", data, opt + 108)
        self.directories = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        strings = symtab + 18 * nsymbols
        self.sections = {}
        for i in range(nsections):
            at = opt + optsize + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode()
            if name.startswith("/"):
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode()
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, at + 8)
            self.sections[name] = (vaddr, vsize, rawptr, rawsize)

    def contents(self, name):
        vaddr, vsize, rawptr, rawsize = self.sections[name]
        return self.data[rawptr:rawptr + min(vsize, rawsize)] if rawptr else b""

    def at_rva(self, rva, size):
        for vaddr, vsize, rawptr, rawsize in self.sections.values():
            if rawptr and vaddr <= rva and rva + size <= vaddr + min(vsize, rawsize):
                return self.data[rawptr + rva - vaddr:rawptr + rva - vaddr + size]
        raise ValueError("RVA %#x is in no section of the file" % rva)

    def export(self, wanted):
        rva, size = self.directories[0]
        if not size:
            return None
        d = self.at_rva(rva, 40)
        nfunctions, nnames, functions, names, ordinals = struct.unpack_from("<IIIII", d, 20)
        for i in range(nnames):
            name_rva, = struct.unpack("<I", self.at_rva(names + 4 * i, 4))
            name = b""
            while not name.endswith(b"\0"):
                name += self.at_rva(name_rva + len(name), 1)
            if name[:-1].decode() == wanted:
                ordinal, = struct.unpack("<H", self.at_rva(ordinals + 2 * i, 2))
                return struct.unpack("<I", self.at_rva(functions + 4 * ordinal, 4))[0]
        return None

    def resource(self, kind):
        """The first resource of a numbered type (its first name, first language), or None."""
        rva, size = self.directories[2]
        if not size:
            return None
        tree = self.at_rva(rva, size)

        def entries(at):
            named, numbered = struct.unpack_from("<HH", tree, at + 12)
            return [struct.unpack_from("<II", tree, at + 16 + 8 * i) for i in range(named + numbered)]

        node = None
        for key, target in entries(0):
            if key == kind:
                node = target
        for _ in range(2):  # name, then language
            if node is None or not node & 0x80000000:
                return None
            node = entries(node & 0x7FFFFFFF)[0][1]
        data_rva, data_size = struct.unpack_from("<II", tree, node)
        return self.at_rva(data_rva, data_size)


def debuglink(contents):
    """The file name and CRC32 a .gnu_debuglink section names."""
    end = contents.index(b"\0")
    crc_at = (end + 4) & ~3
    return contents[:end].decode(), struct.unpack_from("<I", contents, crc_at)[0]


def version_info(block):
    """A VS_VERSIONINFO resource: (the fixed part's file and product versions as four numbers
    each, the strings of its StringFileInfo)."""

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = at + length
        key_end = at + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = block[value_at:value_at + value_size]
        children, child = [], (value_at + value_size + 3) & ~3
        while child < end:
            children.append(node(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, kind, value, length, children

    key, _, fixed, _, children = node(0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52 or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        raise ValueError("not a VS_VERSIONINFO block")
    fms, fls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
    words = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for child_key, _, _, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, _, _, entries in tables:
                for name, _, value, _, _ in entries:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return words(fms, fls), words(pms, pls), strings


def read_binary(data):
    """An Elf or Pe over the bytes, or None if they are neither."""
    for kind in (Elf, Pe):
        try:
            return kind(data)
        except (ValueError, struct.error, IndexError):
            pass
    return None


def build_id(binary):
    """ELF: the GNU build-id note; PE: the CodeView record (RSDS, GUID and age) that crash
    dumps name a module by."""
    if isinstance(binary, Elf):
        note = binary.contents(".note.gnu.build-id") if ".note.gnu.build-id" in binary.sections else b""
        return note[16:].hex() if len(note) > 16 else None
    record = binary.contents(".buildid") if ".buildid" in binary.sections else b""
    at = record.find(b"RSDS")
    return record[at + 4:at + 24].hex() if at >= 0 else None


def check_symbols(label, name, shipped, symbols, addr2line, source):
    """The shipped binary carries no debug information, its symbols file is the one it links
    to, and its plugMain, if it has one, reads back through the symbols file as a crash
    report's address would."""
    binary, debug = read_binary(shipped), read_binary(symbols)
    if not check(binary is not None and debug is not None, "%s: %s and its symbols read as %s" %
                 (label, name, "ELF" if isinstance(binary, Elf) else "PE")):
        return
    debug_sections = sorted(n for n in binary.sections if n.startswith((".debug", ".zdebug")))
    check(not debug_sections, "%s: %s is stripped: no debug sections%s" %
          (label, name, " (found %s)" % ", ".join(debug_sections) if debug_sections else ""))
    check(any(n.startswith(".debug_info") for n in debug.sections),
          "%s: %s.debug holds the debug information" % (label, name))
    if check(".gnu_debuglink" in binary.sections, "%s: %s links to its symbols file" % (label, name)):
        link_name, link_crc = debuglink(binary.contents(".gnu_debuglink"))
        check(link_name == name + ".debug" and link_crc == zlib.crc32(symbols),
              "%s: %s names %s.debug and that file's CRC32 (names %s, CRC32 %08x; the file's %08x)" %
              (label, name, name, link_name, link_crc, zlib.crc32(symbols)))
    shipped_id, debug_id = build_id(binary), build_id(debug)
    check(shipped_id is not None and shipped_id == debug_id,
          "%s: %s and %s.debug carry the same build-id (%s, %s)" % (label, name, name, shipped_id, debug_id))
    if isinstance(binary, Elf):
        address = binary.dynamic_symbol("plugMain")
    else:
        rva = binary.export("plugMain")
        address = None if rva is None else binary.image_base + rva
    if address is None:
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name + ".debug")
        with open(path, "wb") as f:
            f.write(symbols)
        r = subprocess.run([addr2line, "-f", "-e", path, "%#x" % address], capture_output=True, text=True)
    lines = r.stdout.split()
    where = re.fullmatch(r"/qelverdane/(\S+):(\d+)", lines[1]) if len(lines) == 2 else None
    line_text = ""
    if where and os.path.isfile(os.path.join(source, where.group(1))):
        with open(os.path.join(source, where.group(1)), errors="replace") as f:
            text = f.read().splitlines()
        number = int(where.group(2))
        line_text = text[number - 1] if 0 < number <= len(text) else ""
    check(r.returncode == 0 and lines[:1] == ["plugMain"] and "plugMain" in line_text,
          "%s: the address of plugMain in the stripped %s (%#x) reads back through %s.debug as "
          "plugMain, at a line of the checkout that defines it (%s)" %
          (label, name, address, name, " ".join(lines) or r.stderr.strip()))


def check_no_build_paths(label, name, data, paths):
    """No path of the build machine, as UTF-8 or as UTF-16 (Windows' strings), in the file."""
    found = sorted(p for p in paths if p.encode() in data or p.encode("utf-16-le") in data)
    check(not found, "%s: %s holds no path of the build machine%s" %
          (label, name, " (found %s)" % ", ".join(found) if found else ""))


def check_version_resource(dll, version):
    pe = read_binary(dll)
    block = pe.resource(16) if isinstance(pe, Pe) else None  # RT_VERSION
    if not check(block is not None, "the DLL has a version resource"):
        return
    try:
        file_version, product_version, strings = version_info(block)
    except (ValueError, struct.error, IndexError) as e:
        check(False, "the DLL's version resource reads as VS_VERSIONINFO (%s)" % e)
        return
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    dotted = lambda v: ".".join(map(str, v))
    check(file_version == numbers and product_version == numbers,
          "the DLL's version resource: file and product version %s (found %s, %s)" %
          (dotted(numbers), dotted(file_version), dotted(product_version)))
    check(strings.get("FileVersion") == version and strings.get("ProductVersion") == version,
          "the DLL's version resource: FileVersion and ProductVersion strings %s (found %s, %s)" %
          (version, strings.get("FileVersion"), strings.get("ProductVersion")))
    check(strings.get("ProductName") == "Qel Verdane", "the DLL's version resource: ProductName "
          "Qel Verdane (found %s)" % strings.get("ProductName"))
    check(bool(strings.get("FileDescription")) and strings.get("OriginalFilename") == "QelVerdane.dll",
          "the DLL's version resource: a FileDescription (%s), OriginalFilename QelVerdane.dll (found %s)" %
          (strings.get("FileDescription"), strings.get("OriginalFilename")))


# The largest a release archive, or the guide's pictures in the repository, may be, in bytes.
RELEASE_BUDGET = 10_000_000


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    source, linux, win, proven_file = sys.argv[1:]
    dist = os.path.join(source, "dist")
    version = subprocess.run([os.path.join(linux, "host", "ffglhost"), "--version"], capture_output=True,
                             text=True, check=True).stdout.split()[-1]
    stem = release_stem(source, version)
    win_name, linux_name = stem + "-windows-x64.zip", stem + "-linux-x86_64.tar.gz"
    win_symbols_name, linux_symbols_name = stem + "-windows-x64-symbols.zip", stem + "-linux-x86_64-symbols.tar.gz"
    archives = [win_name, linux_name, win_symbols_name, linux_symbols_name]
    found = sorted(os.listdir(dist))
    check(found == sorted(archives + ["SHA256SUMS"]),
          "dist holds %s and SHA256SUMS%s" % (", ".join(archives), differs(found, sorted(archives + ["SHA256SUMS"]))))

    sums = {}
    for line in read(os.path.join(dist, "SHA256SUMS")).decode().splitlines():
        m = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if check(m is not None, "SHA256SUMS line %r reads as a sum and a name" % line):
            sums[m.group(2)] = m.group(1)
    check(set(sums) == set(archives), "SHA256SUMS names the four archives and nothing else")
    for name in archives:
        path = os.path.join(dist, name)
        if os.path.exists(path):
            check(sums.get(name) == sha256(read(path)), "SHA256SUMS has the sum of " + name)

    # What a performer downloads stays small: the pictures and loops of the guide live inside it.
    for name in (win_name, linux_name):
        path = os.path.join(dist, name)
        if os.path.exists(path):
            size = os.path.getsize(path)
            check(size <= RELEASE_BUDGET, "%s is %.1f MB, within %.0f MB" % (name, size / 1e6, RELEASE_BUDGET / 1e6))

    gallery = os.path.join(source, "docs", "gallery")
    kept = sum(os.path.getsize(os.path.join(gallery, f)) for f in os.listdir(gallery))
    check(kept <= RELEASE_BUDGET, "docs/gallery is %.1f MB, within %.0f MB" % (kept / 1e6, RELEASE_BUDGET / 1e6))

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

    # The symbols archives: the same folder names as the binaries', so that unpacked over
    # them each file lands beside its binary.
    with zipfile.ZipFile(os.path.join(dist, win_symbols_name)) as z:
        names = sorted(z.namelist())
        want = [win_top + "QelVerdane.dll.debug"]
        check(names == want, "%s holds exactly %s%s" % (win_symbols_name, ", ".join(want), differs(names, want)))
        win_symbols = {n[len(win_top):]: z.read(n) for n in names if n.startswith(win_top)}
    with tarfile.open(os.path.join(dist, linux_symbols_name), "r:gz") as t:
        members = t.getmembers()
        names = sorted(m.name for m in members)
        want = sorted(linux_top + n for n in ("QelVerdane.so.debug", "ffglhost.debug"))
        check(names == want, "%s holds exactly %s%s" % (linux_symbols_name, ", ".join(want), differs(names, want)))
        check(all(m.isfile() for m in members), "%s holds regular files only" % linux_symbols_name)
        linux_symbols = {m.name[len(linux_top):]: t.extractfile(m).read() for m in members if m.isfile()}

    proven = read(proven_file).decode().split()[0]
    dll = win_files.get("QelVerdane.dll", b"")
    check(sha256(dll) == proven, "the DLL is the one ./run wintest proved under Wine (sha256 %s)" % proven[:16])
    check(dll == read(os.path.join(win, "QelVerdane.dll")), "the DLL is build-win/QelVerdane.dll")
    check(linux_files.get("QelVerdane.so") == read(os.path.join(linux, "QelVerdane.so")),
          "the .so is the tested build's")
    check(linux_files.get("ffglhost") == read(os.path.join(linux, "host", "ffglhost")),
          "ffglhost is the tested build's")
    check(win_symbols.get("QelVerdane.dll.debug") == read(os.path.join(win, "QelVerdane.dll.debug")),
          "the DLL's symbols are build-win/QelVerdane.dll.debug")
    check(linux_symbols.get("QelVerdane.so.debug") == read(os.path.join(linux, "QelVerdane.so.debug")) and
          linux_symbols.get("ffglhost.debug") == read(os.path.join(linux, "host", "ffglhost.debug")),
          "the Linux symbols are the tested build's")

    check_symbols("windows", "QelVerdane.dll", dll, win_symbols.get("QelVerdane.dll.debug", b""),
                  "x86_64-w64-mingw32-addr2line", source)
    for name in ("QelVerdane.so", "ffglhost"):
        check_symbols("linux", name, linux_files.get(name, b""), linux_symbols.get(name + ".debug", b""),
                      "addr2line", source)

    # The machine's own paths: the checkout (which holds the build directories when they are
    # inside it), the build directories and the Windows libraries' prefix, each as given and
    # with its links resolved.
    deps = os.path.join(win, "deps")
    for line in read(os.path.join(win, "CMakeCache.txt")).decode(errors="replace").splitlines():
        if line.startswith("QV_WIN_DEPS_DIR:"):
            deps = line.split("=", 1)[1] or deps
    paths = set()
    for p in (source, linux, win, deps):
        paths.update({os.path.abspath(p).rstrip("/"), os.path.realpath(p).rstrip("/")})
    shipped = [("windows", "QelVerdane.dll", dll)] + [("linux", n, linux_files.get(n, b"")) for n in ("QelVerdane.so", "ffglhost")]
    for label, name, data in shipped:
        check_no_build_paths(label, name, data, paths)
    for label, files in (("windows", win_symbols), ("linux", linux_symbols)):
        for name in sorted(files):
            check_no_build_paths(label, name, files[name], paths)

    check_version_resource(dll, version)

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
