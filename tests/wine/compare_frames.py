#!/usr/bin/env python3
"""Compares two folders of PNG frames channel by channel: the same file names, the same sizes,
and no channel farther apart than MAX_STEP 8-bit steps. ffmpeg decodes the PNGs.
Usage: compare_frames.py DIR_A DIR_B MAX_STEP"""
import os
import subprocess
import sys


def decode(path):
    """RGBA bytes, width, height of a PNG, exactly as stored (straight alpha stays straight)."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout.strip()
    width, height = (int(v) for v in probe.split(",")[:2])
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
        check=True, capture_output=True).stdout
    if len(raw) != width * height * 4:
        raise ValueError(f"{path}: decoded {len(raw)} bytes for {width}x{height}")
    return raw, width, height


def main():
    dir_a, dir_b, max_step = sys.argv[1], sys.argv[2], int(sys.argv[3])
    names_a = sorted(n for n in os.listdir(dir_a) if n.endswith(".png"))
    names_b = sorted(n for n in os.listdir(dir_b) if n.endswith(".png"))
    if not names_a:
        print(f"no frames in {dir_a}")
        return 1
    if names_a != names_b:
        print(f"frame lists differ: {names_a} vs {names_b}")
        return 1
    worst = 0
    bad = 0
    total_covered = 0
    for name in names_a:
        a, wa, ha = decode(os.path.join(dir_a, name))
        b, wb, hb = decode(os.path.join(dir_b, name))
        if (wa, ha) != (wb, hb):
            print(f"{name}: size {wa}x{ha} vs {wb}x{hb}")
            bad += 1
            continue
        diff = max(abs(x - y) for x, y in zip(a, b))
        differing = sum(1 for x, y in zip(a, b) if x != y)
        covered = sum(1 for i in range(3, len(a), 4) if a[i] > 0)
        print(f"{name}: {wa}x{ha}, figure pixels {covered}, differing channels {differing}, "
              f"largest step {diff}")
        worst = max(worst, diff)
        total_covered += covered
        if diff > max_step:
            bad += 1
    print(f"{len(names_a)} frames, largest step {worst}, allowed {max_step}")
    # A run whose frames are all empty would match trivially and prove nothing.
    if total_covered == 0:
        print("every frame is fully transparent: nothing was drawn to compare")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
