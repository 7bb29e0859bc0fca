"""The screen commands against Pillow on the X display in DISPLAY, alternated in one run.

Usage: screen_vs_pillow.py <screen_vs_pillow program> [rounds]

Each round times one screenshot and one fingerprint of ours (through the program's serve mode)
and of Pillow's, in turns, so both see the same screen and the same load. Pillow's screenshot is
ImageGrab.grab, resize(BILINEAR) to 1600 wide, JPEG at quality 55 with 4:4:4 and Base64; its
fingerprint is a grab and an 8 × 8 average hash. Prints the medians and their ratios.
"""

import base64
import io
import statistics
import subprocess
import sys
import time

from PIL import Image, ImageGrab


def pillow_screenshot():
    im = ImageGrab.grab()
    w, h = im.size
    if w > 1600:
        im = im.resize((1600, max(1, round(h * 1600 / w))), Image.BILINEAR)
    out = io.BytesIO()
    im.save(out, "JPEG", quality=55, subsampling=0)
    return base64.b64encode(out.getvalue())


def pillow_fingerprint():
    grey = ImageGrab.grab().resize((8, 8), Image.BILINEAR).convert("L")
    levels = list(grey.getdata())
    mean = sum(levels) // 64
    value = sum(1 << i for i, v in enumerate(levels) if v >= mean)
    return f"{value:016x}"


def timed(f):
    start = time.perf_counter()
    f()
    return (time.perf_counter() - start) * 1000.0


def main():
    program = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    ours = subprocess.Popen([program, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)

    def ask(command):
        ours.stdin.write(command + "\n")
        ours.stdin.flush()
        answer = ours.stdout.readline().split()
        if not answer or answer[0] == "error":
            sys.exit(f"{command}: {' '.join(answer[1:]) or 'no answer'}")
        return float(answer[0])

    # One untimed call of each first: the connection, the libraries' first use.
    ask("screenshot")
    ask("fingerprint")
    pillow_screenshot()
    pillow_fingerprint()
    times = {k: [] for k in ("ours screenshot", "pillow screenshot", "ours fingerprint",
                             "pillow fingerprint")}
    for r in range(rounds):
        pairs = [("ours screenshot", lambda: ask("screenshot")),
                 ("pillow screenshot", lambda: timed(pillow_screenshot)),
                 ("ours fingerprint", lambda: ask("fingerprint")),
                 ("pillow fingerprint", lambda: timed(pillow_fingerprint))]
        if r % 2:  # who goes first changes every round
            pairs = [pairs[1], pairs[0], pairs[3], pairs[2]]
        for name, run in pairs:
            times[name].append(run())
    ours.stdin.close()
    ours.wait()

    for command in ("screenshot", "fingerprint"):
        mine = statistics.median(times["ours " + command])
        anchor = statistics.median(times["pillow " + command])
        print(f"{command}: {mine:.1f} ms (anchor Pillow {anchor:.1f} ms) ratio {mine / anchor:.2f}")


if __name__ == "__main__":
    main()
