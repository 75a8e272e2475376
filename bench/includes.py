#!/usr/bin/env python3
"""How the engine's files include one another, for the note that closes a refactoring:
the same figures taken before and after show whether the layering got cleaner.

usage: bench/includes.py [ROOT] [--json]
ROOT is a tree with an engine/ directory (default: the repository this script lives in).
Only `#include "engine/..."` lines of engine/**/*.h and *.cpp are read.

Levels, top to bottom: the engine (FXBase.h, FXBase.cpp, Pipeline.cpp), the core (the other
files directly in engine/) and the features (engine/<feature>/...). Printed:
  1. arrows that run back up: a core file including a feature file, or a core or feature
     file including FXBase.h or a file whose includes reach it (PassRunner.h), since that
     drags in the whole engine; and, counted apart, sideways arrows from one feature's file
     to another feature's;
  2. circles: strongly connected components of the file graph, a .cpp and its .h as one
     node (engine/x/Foo);
  3. the ten largest files by line count;
  4. per feature, the engine files it includes from outside its own directory.
"""
import argparse
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(engine/[^"]+)"', re.MULTILINE)
TOP = {"engine/FXBase.h", "engine/FXBase.cpp", "engine/Pipeline.cpp"}
FXBASE = "engine/FXBase.h"
KINDS = ["core -> feature", "core -> engine", "feature -> engine", "feature -> feature"]


def read_tree(root):
    """Engine file -> (included engine paths in order, line count)."""
    files = {}
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "engine")):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            files[rel] = (INCLUDE.findall(text), len(text.splitlines()))
    return files


def feature_of(path):
    """The feature directory of a file, or None for engine/ itself."""
    parts = path.split("/")
    return parts[1] if len(parts) > 2 else None


def reaches(graph, start, goal):
    """Whether goal is among the files start includes, directly or not."""
    seen, todo = set(), list(graph.get(start, ()))
    while todo:
        path = todo.pop()
        if path == goal:
            return True
        if path not in seen:
            seen.add(path)
            todo.extend(graph.get(path, ()))
    return False


def arrows_up(graph):
    """(from, to, kind, why) for each include that runs up or sideways."""
    heavy = {p for p in graph if p == FXBASE or reaches(graph, p, FXBASE)}
    found = []
    for src in sorted(graph):
        if src in TOP:
            continue
        src_feature = feature_of(src)
        level = "feature" if src_feature else "core"
        for dst in graph[src]:
            dst_feature = feature_of(dst)
            if dst in heavy:
                why = "" if dst == FXBASE else "reaches FXBase.h"
                found.append((src, dst, level + " -> engine", why))
            elif dst_feature and dst_feature != src_feature:
                found.append((src, dst, level + " -> feature", ""))
    return found


def node_of(path):
    return os.path.splitext(path)[0]


def circles(graph):
    """Strongly connected components of more than one node (Tarjan, without recursion)."""
    edges = {}
    for src, dsts in graph.items():
        out = edges.setdefault(node_of(src), set())
        out.update(node_of(d) for d in dsts if node_of(d) != node_of(src))
    for dsts in list(edges.values()):
        for d in dsts:
            edges.setdefault(d, set())
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    members = []
                    while True:
                        top = stack.pop()
                        on_stack.discard(top)
                        members.append(top)
                        if top == node:
                            break
                    if len(members) > 1:
                        found.append(sorted(members))
            elif child not in index:
                index[child] = low[child] = len(index)
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(edges[child]))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    return sorted(found, key=lambda c: (-len(c), c))


def feature_includes(graph):
    """Feature -> engine files its files include from outside its directory."""
    out = {}
    for src, dsts in graph.items():
        feature = feature_of(src)
        if feature:
            outside = {d for d in dsts if feature_of(d) != feature}
            out.setdefault(feature, set()).update(outside)
    return {f: sorted(d) for f, d in sorted(out.items())}


def analyse(root):
    files = read_tree(root)
    graph = {p: [d for d in inc if d in files] for p, (inc, _) in files.items()}
    missing = sorted({(p, d) for p, (inc, _) in files.items() for d in inc if d not in files})
    arrows = arrows_up(graph)
    largest = sorted(files.items(), key=lambda kv: (-kv[1][1], kv[0]))[:10]
    return {
        "root": os.path.abspath(root),
        "files": len(files),
        "includes": sum(len(d) for d in graph.values()),
        "arrows": [{"from": s, "to": d, "kind": k, "why": w} for s, d, k, w in arrows],
        "counts": {k: sum(1 for a in arrows if a[2] == k) for k in KINDS},
        "circles": circles(graph),
        "largest": [{"file": p, "lines": n} for p, (_, n) in largest],
        "features": feature_includes(graph),
        "missing": [{"from": s, "to": d} for s, d in missing],
    }


def print_text(r):
    print(f"# Engine includes: {r['root']}")
    print(f"{r['files']} files, {r['includes']} engine includes\n")
    print("## Arrows that run back up (and sideways)")
    for kind in KINDS:
        print(f"\n{kind}: {r['counts'][kind]}")
        for a in (a for a in r["arrows"] if a["kind"] == kind):
            why = f"  ({a['why']})" if a["why"] else ""
            print(f"  {a['from']} -> {a['to']}{why}")
    print(f"\n## Circles (.cpp + .h as one node): {len(r['circles'])}")
    for i, members in enumerate(r["circles"], 1):
        print(f"{i}. {len(members)} nodes: {', '.join(members)}")
    print("\n## Largest files (lines)")
    for f in r["largest"]:
        print(f"  {f['lines']:5d}  {f['file']}")
    print("\n## What each feature includes from outside its directory")
    for feature, dsts in r["features"].items():
        print(f"  {feature}: {', '.join(dsts) if dsts else '-'}")
    if r["missing"]:
        print("\n## Includes naming no file under engine/")
        for m in r["missing"]:
            print(f"  {m['from']} -> {m['to']}")


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("root", nargs="?", default=here, help="tree holding engine/")
    parser.add_argument("--json", action="store_true", help="machine-readable output")
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.root, "engine")):
        sys.exit(f"includes.py: no engine/ under {args.root}")
    result = analyse(args.root)
    if args.json:
        json.dump(result, sys.stdout, indent=2)
        print()
    else:
        print_text(result)


if __name__ == "__main__":
    main()
