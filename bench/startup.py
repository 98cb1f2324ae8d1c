"""Start-up of the program against a bare web engine on the same page.

Serves one small page at the program's loopback origin; its inline script
posts once at once. For each run the bare engine and the program start in
turn, first on fresh folders (cold), then again on the same folders (warm);
the turn's order rotates from run to run, so that neither the machine's
load nor what the one before left in the caches falls on one side only.
The server notes when the document request and the post arrive, counted
from the moment the process was started; 3 s after the post the PSS of the
whole process tree is summed from smaps_rollup (--settle sets the wait).

One start varies by 5-10% from the next on the same machine, so each ratio
comes with the range that holds 95% of the ratios of medians from resampled
runs (a fixed seed: the same figures give the same range). A ratio whose
range holds 1.0 is no measured difference; 15 runs or more tell 5% apart.

Run by bench/startup.sh, which provides the display and the namespace.
"""
import argparse
import http.server
import os
import random
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>bench</title>
<script>fetch("/bench/post", {method: "POST", body: "1"});</script>
</head><body>bench</body></html>"""


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.start = 0.0
        self.seen = {}
        self.posted = threading.Event()

    def reset(self, start):
        with self.lock:
            self.start = start
            self.seen = {}
            self.posted.clear()

    def note(self, what):
        at = time.monotonic()
        with self.lock:
            self.seen.setdefault(what, (at - self.start) * 1000.0)
        if what == "post":
            self.posted.set()


def make_handler(recorder):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", kind="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path == "/app":
                recorder.note("document")
                self.answer(200, PAGE, "text/html; charset=utf-8")
            elif path == "/api/ping":
                # The program's connectivity check: online.
                self.answer(204)
            else:
                self.answer(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            path = urllib.parse.urlsplit(self.path).path
            if path == "/bench/post":
                recorder.note("post")
            self.answer(404 if path != "/bench/post" else 204)

    return Handler


def tree_pids(pid):
    pids, queue = [pid], [pid]
    while queue:
        p = queue.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    kids = [int(c) for c in f.read().split()]
            except OSError:
                kids = []
            pids += kids
            queue += kids
    return sorted(set(pids))


def tree_pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def tree_frames_kib(pids):
    """The tree's resident memory with each physical page counted once.

    PSS splits a shared page among every process on the machine that maps
    it, so it falls while some other program has the same engine library
    mapped; counting the tree's own page frames doesn't. Needs root (the
    frame numbers read as 0 otherwise); None then."""
    frames = set()
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps") as f:
                ranges, current = [], None
                for line in f:
                    head = line.split(maxsplit=1)[0]
                    if "-" in head and not head.endswith(":"):
                        start, end = (int(x, 16) for x in head.split("-"))
                        current = (start, end)
                    elif head == "Rss:" and current and int(line.split()[1]) > 0:
                        ranges.append(current)
            with open(f"/proc/{p}/pagemap", "rb") as pagemap:
                for start, end in ranges:
                    pagemap.seek(start // 4096 * 8)
                    data = pagemap.read((end - start) // 4096 * 8)
                    for (entry,) in struct.iter_unpack("<Q", data):
                        if entry >> 63:
                            frames.add(entry & ((1 << 55) - 1))
        except OSError:
            continue
    if frames == {0} or not frames:
        return None
    return len(frames) * 4


def stop(proc, wrapped=False):
    # A wrapper (strace) passes the end on: the program itself is asked.
    target = proc.pid
    if wrapped:
        try:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                target = int(f.read().split()[0])
        except (OSError, IndexError):
            pass
    os.kill(target, signal.SIGTERM)
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_once(recorder, argv, env, log, wrapped, settle):
    start = time.monotonic()
    recorder.reset(start)
    with open(log, "ab") as out:
        # The start on the monotonic clock, to set the program's own marks against.
        out.write(f"start {start * 1000:.3f} ms\n".encode())
        out.flush()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    if not recorder.posted.wait(60):
        stop(proc, wrapped)
        sys.exit(f"{argv[0]}: the page never posted (see {log})")
    time.sleep(settle)
    pids = tree_pids(proc.pid)
    pss = tree_pss_kib(pids)
    frames = tree_frames_kib(pids)
    stop(proc, wrapped)
    with recorder.lock:
        return (recorder.seen.get("document", float("nan")), recorder.seen["post"], pss / 1024.0,
                float("nan") if frames is None else frames / 1024.0, len(pids))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=5)
    # Seconds from the post to the memory figures; with 0 many runs of the
    # start-up times take little time (the memory figures then are not
    # the settled ones).
    parser.add_argument("--settle", type=float, default=3.0)
    # A look inside one start: e.g. --wrap "strace -f -tt -o /tmp/trace" runs
    # the program under it (the bare engine too with --wrap-bare).
    parser.add_argument("--wrap", default="")
    parser.add_argument("--wrap-bare", action="store_true")
    # Another build of the program to set beside it (an older tree, say),
    # started in the same turns: NAME=PATH.
    parser.add_argument("--also", action="append", default=[])
    args = parser.parse_args()
    programs = {"program": args.program}
    for entry in args.also:
        name, _, path = entry.partition("=")
        programs[name] = path

    origin = urllib.parse.urlsplit(args.origin)
    recorder = Recorder()
    server = http.server.ThreadingHTTPServer((origin.hostname, origin.port), make_handler(recorder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = args.origin + "/app"

    kinds = ("bare", *programs)
    results = {(k, phase): [] for k in kinds for phase in ("cold", "warm")}
    for i in range(1, args.runs + 1):
        shift = (i - 1) % len(kinds)
        turn = kinds[shift:] + kinds[:shift]
        for phase in ("cold", "warm"):
            for kind in turn:
                folder = os.path.join(args.work, f"{kind}-{i}")
                os.makedirs(folder, exist_ok=True)
                env = dict(os.environ)
                if kind == "bare":
                    argv = [args.bare, os.path.join(folder, "profile"), url]
                else:
                    argv = [programs[kind]]
                    env["TESSARON_CONFIG_DIR"] = os.path.join(folder, "config")
                    env["TESSARON_CACHE_DIR"] = os.path.join(folder, "cache")
                wrapped = bool(args.wrap) and (kind != "bare" or args.wrap_bare)
                if wrapped:
                    argv = args.wrap.replace("{}", f"{kind}-{phase}-{i}").split() + argv
                figures = run_once(recorder, argv, env, os.path.join(args.work, f"{kind}.log"), wrapped, args.settle)
                results[(kind, phase)].append(figures)
                print(f"run {i} {phase:4} {kind:8}: document {figures[0]:6.0f} ms, post {figures[1]:6.0f} ms, "
                      f"PSS {figures[2]:6.1f} MiB, own pages {figures[3]:6.1f} MiB in {figures[4]} processes", flush=True)

    server.shutdown()
    print()
    width = max(len(k) for k in kinds) + 2
    print(f"medians of {args.runs} runs" + "".join(f"{k:>{width}}" for k in kinds) +
          "".join(f"{k + '/bare':>24}" for k in kinds[1:]))
    rows = (("document ms", lambda r: r[0]), ("post ms", lambda r: r[1]), ("page ms", lambda r: r[1] - r[0]),
            ("PSS MiB", lambda r: r[2]), ("own MiB", lambda r: r[3]))
    for phase in ("cold", "warm"):
        for name, figure in rows:
            samples = [[figure(r) for r in results[(k, phase)]] for k in kinds]
            medians = [statistics.median(x) for x in samples]
            cells = []
            for x, m in zip(samples[1:], medians[1:]):
                low, high = ratio_range(samples[0], x)
                cells.append(f"{m / medians[0]:.3f}x ({low:.3f}-{high:.3f})")
            print(f"{phase} {name:13}" + "".join(f"{m:{width}.1f}" for m in medians) +
                  "".join(f"{c:>24}" for c in cells))
    print("(page ms: from the document request to the post; in brackets the 95% range of each ratio)")


def ratio_range(base, other, rounds=2000):
    """The 2.5% and 97.5% points of median(other) / median(base) over runs
    drawn again with replacement from each."""
    draw = random.Random(1)
    ratios = sorted(
        statistics.median(draw.choices(other, k=len(other))) / statistics.median(draw.choices(base, k=len(base)))
        for _ in range(rounds))
    return ratios[int(rounds * 0.025)], ratios[int(rounds * 0.975) - 1]


main()
