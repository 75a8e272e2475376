#!/usr/bin/env python3
"""Compares two folders of PNG frames channel by channel: the same file names, the same sizes,
and no channel farther apart than MAX_STEP 8-bit steps. ffmpeg decodes the PNGs.
Usage: compare_frames.py DIR_A DIR_B MAX_STEP"""
import os
import subprocess
import sys


def probe_size(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout.strip()
    width, height = (int(v) for v in out.split(",")[:2])
    return width, height


def decode_all(folder, names):
    """RGBA bytes of each PNG, exactly as stored (straight alpha stays straight), decoded by
    one ffmpeg run over the folder; the frames must share one size."""
    width, height = probe_size(os.path.join(folder, names[0]))
    # The glob expands in name order, the order of names (sorted, plain ASCII file names).
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "image2", "-pattern_type", "glob",
         "-i", os.path.join(folder, "*.png"), "-fps_mode", "passthrough",
         "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
        check=True, capture_output=True).stdout
    size = width * height * 4
    if len(raw) != size * len(names):
        raise ValueError(f"{folder}: decoded {len(raw)} bytes for {len(names)} frames of "
                         f"{width}x{height}")
    return width, height, [raw[i * size:(i + 1) * size] for i in range(len(names))]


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
    wa, ha, frames_a = decode_all(dir_a, names_a)
    wb, hb, frames_b = decode_all(dir_b, names_b)
    if (wa, ha) != (wb, hb):
        print(f"frame size {wa}x{ha} vs {wb}x{hb}")
        return 1
    for name, a, b in zip(names_a, frames_a, frames_b):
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
    try:
        sys.exit(main())
    except (subprocess.CalledProcessError, ValueError) as error:
        detail = getattr(error, "stderr", b"") or b""
        print(f"cannot decode the frames: {error} {detail.decode(errors='replace').strip()}")
        sys.exit(1)
