#!/usr/bin/env python3
"""The loops of an AMD shader disassembly (RADV's, as radvstats --disasm writes it).

A loop is a label that a later branch jumps back to: its body runs from the label to the last
branch back to it. What a loop costs is its trip count times its body, so the bodies are what a
cost model needs besides the whole shader's size; loops the compiler unrolled are not loops
here (they are in the straight-line count).

    loops.py FILE.s [--json]

Prints one line per loop in program order (nesting shown by indentation), or with --json the
same as a list of objects: header label, first and last instruction (0-based instruction
numbers), body instructions (label to back-edge, inclusive), own instructions (the body less
its inner loops), the shortest trip (the fewest instructions from the header back to it, as
a wave runs that skips everything it can; inner loops once), depth (0 outermost), the index of the enclosing loop (or null) and the number
of branches back to the header.
"""
import json
import re
import sys

LABEL = re.compile(r"^(BB\d+):\s*$")
BRANCH = re.compile(r"^\s*(s_branch|s_cbranch_\w+)\s+(BB\d+)\b")


def parse(text):
    """Instructions and labels in program order: ([instruction text], {label: first instruction})."""
    instructions, labels = [], {}
    for line in text.splitlines():
        m = LABEL.match(line)
        if m:
            labels[m.group(1)] = len(instructions)
        elif line.startswith("\t") and line.strip():
            instructions.append(line.strip())
        elif line.startswith("/*"):
            break  # the constant data after the code
    return instructions, labels


def blocks_of(instructions, labels):
    """Basic blocks as (first, last) instruction numbers, and each block's successors."""
    leaders = {0} | set(labels.values())
    for at, ins in enumerate(instructions):
        if BRANCH.match(ins) or ins.startswith("s_endpgm"):
            leaders.add(at + 1)
    starts = sorted(l for l in leaders if l < len(instructions))
    block_at = {start: b for b, start in enumerate(starts)}
    blocks, successors = [], []
    for b, start in enumerate(starts):
        last = (starts[b + 1] if b + 1 < len(starts) else len(instructions)) - 1
        blocks.append((start, last))
        ins = instructions[last]
        m = BRANCH.match(ins)
        nxt = [b + 1] if b + 1 < len(starts) else []
        if ins.startswith("s_endpgm"):
            successors.append([])
        elif m and m.group(1) == "s_branch":
            successors.append([block_at[labels[m.group(2)]]] if m.group(2) in labels else [])
        elif m:
            successors.append(([block_at[labels[m.group(2)]]] if m.group(2) in labels else []) + nxt)
        else:
            successors.append(nxt)
    return blocks, successors, block_at


def shortest_iteration(loop, blocks, successors, block_at):
    """The fewest instructions from the header back to it: one trip of a wave that skips every
    branch it can (the whole wave on the same side). Inner loops count one trip."""
    first = block_at[loop["start"]]
    inf = float("inf")
    cost = {first: blocks[first][1] - blocks[first][0] + 1}
    best = inf
    for b in range(first, len(blocks)):
        if b not in cost or blocks[b][0] > loop["end"]:
            continue
        for s in successors[b]:
            if s == first:
                best = min(best, cost[b])
            elif blocks[s][0] > blocks[b][0] and blocks[s][0] <= loop["end"]:
                c = cost[b] + blocks[s][1] - blocks[s][0] + 1
                if c < cost.get(s, inf):
                    cost[s] = c
    return None if best == inf else best


def find_loops(text):
    instructions, labels = parse(text)
    blocks, successors, block_at = blocks_of(instructions, labels)
    by_header = {}
    for at, ins in enumerate(instructions):
        m = BRANCH.match(ins)
        if not m or m.group(2) not in labels:
            continue
        target = labels[m.group(2)]
        if target > at:
            continue
        loop = by_header.setdefault(m.group(2), {"header": m.group(2), "start": target, "end": at, "backedges": 0})
        loop["end"] = max(loop["end"], at)
        loop["backedges"] += 1
    loops = sorted(by_header.values(), key=lambda l: (l["start"], -l["end"]))
    for i, loop in enumerate(loops):
        loop["instructions"] = loop["end"] - loop["start"] + 1
        loop["parent"] = None
        # The innermost earlier loop that holds this one.
        for j in range(i - 1, -1, -1):
            outer = loops[j]
            if outer["start"] <= loop["start"] and loop["end"] <= outer["end"]:
                loop["parent"] = j
                break
        loop["depth"] = 0 if loop["parent"] is None else loops[loop["parent"]]["depth"] + 1
    for loop in loops:
        loop["shortest"] = shortest_iteration(loop, blocks, successors, block_at)
        inner = sum(l["instructions"] for l in loops if l["parent"] is not None and loops[l["parent"]] is loop)
        loop["own"] = loop["instructions"] - inner
    keys = ["header", "start", "end", "instructions", "own", "shortest", "depth", "parent", "backedges"]
    return [{k: loop[k] for k in keys} for loop in loops], len(instructions)


def describe(loops, total):
    lines = [f"{total} instructions, {len(loops)} loops"]
    for i, l in enumerate(loops):
        lines.append(f"{'  ' * l['depth']}loop {i} at {l['header']}: instructions {l['start']}..{l['end']}, "
                     f"body {l['instructions']}, own {l['own']}, shortest trip {l['shortest']}, {l['backedges']} back-edge"
                     f"{'s' if l['backedges'] != 1 else ''}")
    return "\n".join(lines)


def main(argv):
    args = [a for a in argv[1:] if a != "--json"]
    if len(args) != 1:
        print("usage: loops.py FILE.s [--json]", file=sys.stderr)
        return 2
    try:
        with open(args[0]) as f:
            text = f.read()
    except OSError as e:
        print(f"loops.py: cannot read {args[0]}: {e.strerror}", file=sys.stderr)
        return 2
    loops, total = find_loops(text)
    if "--json" in argv:
        print(json.dumps({"instructions": total, "loops": loops}))
    else:
        print(describe(loops, total))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
