#!/usr/bin/env python3
"""Memory of the client across sessions: connect and disconnect in one process, many times.

Runs the client from a build folder on a private Xvfb display with openbox, and the stand-in
service bridged to a private Xvnc desktop (the set-up of idle_cpu_bench.py). Each cycle signs
in with the keyboard, waits for the session's desktop on the full-screen window, disconnects
with Ctrl+Alt+Shift+Q and goes back to the sign-in screen, where the client's resident set
(VmRSS) is read. Prints the average of every 10 cycles, and the growth from the first block
after the warm-up to the last one against the goal: at most 5 MB over 90 cycles. The
reference is the client's own first block after the warm-up.

    bench/session_cycle_bench.py [--build build] [--client PATH] [--cycles 90] [--warmup 10]
                                 [--session-seconds 1] [--client-env NAME=VALUE ...] [--heaptrack FILE]
                                 [--malloc-report]

--client-env runs the client with more environment (MALLOC_ARENA_MAX=1, SPDLOG_LEVEL=...);
--heaptrack runs it under heaptrack, its recording written to FILE (.zst); --malloc-report
asks the client's allocator, after the last cycle, what its heaps hold and how much memory
malloc_trim(0) returns (through gdb).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cpu_bench import (Procs, client_window, log_text, start_remote_desktop, start_window_display,  # noqa: E402
                            type_sign_in, wait_until, xdotool)

GOAL_MB = 5.0
BLOCK = 10
DEEP = (0x0F, 0x3B, 0x2A)  # the filled buttons' colour


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def geometry(display, wid):
    out = xdotool(display, "getwindowgeometry", "--shell", wid).stdout
    return {k: int(v) for k, v in (line.split("=", 1) for line in out.split() if "=" in line) if k != "WINDOW"}


def deep_rows(display, g, x):
    """The rows of the window's column x that show the filled buttons' colour."""
    out = subprocess.run(["import", "-display", display, "-window", "root", "-crop",
                          f"1x{g['HEIGHT']}+{g['X'] + x}+{g['Y']}", "-depth", "8", "txt:-"], capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\d+,(\d+): \((\d+),(\d+),(\d+)", line)
        if m and all(abs(int(m.group(i + 2)) - DEEP[i]) <= 6 for i in range(3)):
            rows.append(int(m.group(1)))
    return rows


def lowest_button_centre(display, wid):
    """The centre of the lowest filled button in the middle of the window (below the
    header), in the window's coordinates."""
    g = geometry(display, wid)
    rows = [y for y in deep_rows(display, g, g["WIDTH"] // 2) if y > 60]
    if not rows:
        return None
    bottom = rows[-1]
    top = bottom
    while top - 1 in rows:
        top -= 1
    return g["WIDTH"] // 2, (top + bottom) // 2


def client_pid(pid):
    """The client's own process: `pid`, or the one below it that a wrapper (heaptrack)
    started."""
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == "quillmarsh-clie":
                    return p
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pid


def malloc_report(pid, workdir):
    """What the client's heaps hold (glibc's malloc_info, through gdb) and how much of its
    resident set malloc_trim(0) gives back: memory that is free in the heaps yet resident
    is fragmentation or the allocator's policy, not data the client keeps."""
    info = os.path.join(workdir, "malloc-info.xml")
    before = rss_mb(pid)
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                    "-ex", f'call (void*)fopen("{info}", "w")', "-ex", "call (int)malloc_info(0, $1)",
                    "-ex", "call (int)fclose($1)", "-ex", "call (int)malloc_trim(0)"],
                   capture_output=True, text=True, timeout=300)
    after = rss_mb(pid)
    try:
        xml = open(info).read()
    except OSError:
        return "malloc report: gdb could not attach to the client"
    # The totals after the last heap: memory taken from the system, and free chunks in it.
    tail = xml[xml.rfind("</heap>"):]
    system = sum(int(v) for v in re.findall(r'<system type="current" size="(\d+)"', tail))
    free = sum(int(v) for v in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"', tail))
    heaps = xml.count("<heap ")
    return (f"malloc: {heaps} heaps hold {system / 2**20:.1f} MB, {free / 2**20:.1f} MB of it free; "
            f"malloc_trim(0) took RSS from {before:.1f} to {after:.1f} MB")


def click(display, wid, at):
    g = geometry(display, wid)
    xdotool(display, "mousemove", "--sync", str(g["X"] + at[0]), str(g["Y"] + at[1]))
    xdotool(display, "click", "1")


def fail(display, workdir, root, why):
    """Ends the run, keeping a screenshot and the client's log for a look."""
    keep = tempfile.mkdtemp(prefix="qm-cycle-bench-failed-")
    subprocess.run(["import", "-display", display, "-window", "root", os.path.join(keep, "screen.png")])
    with open(os.path.join(keep, "client.log"), "w") as f:
        f.write(log_text(root))
    shutil.copy(os.path.join(workdir, "sim.txt"), keep)
    sys.exit(f"session_cycle_bench: {why} (see {keep})")


def run(args, workdir):
    procs = Procs(workdir)
    samples = []
    report = None
    try:
        display, _ = start_window_display(procs, workdir)
        broker_port, _, _ = start_remote_desktop(procs, args.build, workdir, "1280x800")
        root = os.path.join(workdir, "client-home")
        os.makedirs(os.path.join(root, "config", "quillmarsh"), exist_ok=True)
        with open(os.path.join(root, "config", "quillmarsh", "settings.json"), "w") as f:
            f.write('{\n  "downloads_dir": null,\n  "suppress_v1_features_on_startup": true\n}')
        env = {"DISPLAY": display, "XDG_STATE_HOME": root + "/state", "XDG_CONFIG_HOME": root + "/config",
               "HOME": root + "/home", "SDL_VIDEODRIVER": "x11", "LIBGL_ALWAYS_SOFTWARE": "1"}
        for item in args.client_env:
            name, _, value = item.partition("=")
            env[name] = value
        client = args.client or os.path.join(args.build, "client/native/quillmarsh-client")
        argv = [client] if not args.heaptrack else ["heaptrack", "-o", args.heaptrack, client]
        p = procs.start("client", argv, env)
        if not wait_until(lambda: client_window(display) is not None, limit=180):
            sys.exit("session_cycle_bench: the client window did not show")
        wid = client_window(display)
        pid = client_pid(p.pid)
        xdotool(display, "windowactivate", "--sync", wid)
        xdotool(display, "windowfocus", "--sync", wid)
        # The first frames: the sign-in screen's Connect button.
        if not wait_until(lambda: lowest_button_centre(display, wid) is not None, limit=120):
            fail(display, workdir, root, "the sign-in screen did not show")
        time.sleep(1.0)
        connect = lowest_button_centre(display, wid)
        back = None
        for cycle in range(1, args.cycles + 1):
            type_sign_in(display, broker_port, delay_ms=20)
            click(display, wid, connect)
            if not wait_until(lambda: log_text(root).count("RFB bounded scheduler active") >= cycle, limit=60):
                fail(display, workdir, root, f"cycle {cycle}: no session started")
            if not wait_until(lambda: geometry(display, wid).get("WIDTH") == 1920, limit=30):
                fail(display, workdir, root, f"cycle {cycle}: the session window did not go full screen")
            time.sleep(args.session_seconds)  # the desktop's pictures decoded and drawn
            xdotool(display, "key", "ctrl+alt+shift+q")
            if not wait_until(lambda: geometry(display, wid).get("WIDTH") == 520, limit=30):
                fail(display, workdir, root, f"cycle {cycle}: the window did not come back from full screen")
            if back is None:
                wait_until(lambda: lowest_button_centre(display, wid) is not None, limit=30)
                back = lowest_button_centre(display, wid)
            click(display, wid, back)
            # Back on the sign-in screen: its Connect button is the lowest filled one again.
            wait_until(lambda: lowest_button_centre(display, wid) == connect, limit=30)
            time.sleep(0.3)
            samples.append(rss_mb(pid))
            if args.verbose:
                print(f"cycle {cycle}: {samples[-1]:.1f} MB", flush=True)
        if args.malloc_report:
            report = malloc_report(pid, workdir)
    finally:
        procs.stop_all()
    return samples, report


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--cycles", type=int, default=90)
    ap.add_argument("--client", help="another client binary to measure (default: the build's)")
    ap.add_argument("--warmup", type=int, default=10, help="cycles before the reference block (default 10)")
    ap.add_argument("--client-env", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--heaptrack", metavar="FILE", help="record the client's heap with heaptrack into FILE")
    ap.add_argument("--session-seconds", type=float, default=1.0, help="time in each session (default 1 s)")
    ap.add_argument("--malloc-report", action="store_true",
                    help="after the last cycle: the heaps' size and free space, and the RSS malloc_trim(0) returns (gdb)")
    ap.add_argument("--verbose", action="store_true", help="print every cycle's figure")
    args = ap.parse_args()
    for tool in ("Xvfb", "Xvnc", "openbox", "xdotool", "import") + (("heaptrack",) if args.heaptrack else ()):
        if not shutil.which(tool):
            sys.exit(f"session_cycle_bench: {tool} is not installed (scripts/install-deps)")
    if args.cycles < args.warmup + 2 * BLOCK:
        sys.exit("session_cycle_bench: --cycles must leave two blocks of 10 after the warm-up")
    args.build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="qm-cycle-bench-") as work:
        samples, report = run(args, work)
    blocks = [samples[i:i + BLOCK] for i in range(0, len(samples) - len(samples) % BLOCK, BLOCK)]
    averages = [sum(b) / len(b) for b in blocks]
    extra = " ".join(args.client_env)
    print(f"{args.client or 'client'}: RSS at the sign-in screen after each connect/disconnect cycle, average of every {BLOCK} cycles"
          + (f" ({extra})" if extra else ""))
    for i, avg in enumerate(averages):
        print(f"cycles {i * BLOCK + 1:3d}-{(i + 1) * BLOCK:3d}: {avg:7.1f} MB")
    first = args.warmup // BLOCK
    growth = averages[-1] - averages[first]
    print(f"growth from cycles {first * BLOCK + 1}-{(first + 1) * BLOCK} (the reference, after the warm-up) "
          f"to the last block: {growth:+.1f} MB; ratio to the goal of {GOAL_MB:g} MB: {growth / GOAL_MB:.2f} "
          f"({'met' if growth <= GOAL_MB else 'missed'})")
    if report:
        print(report)


if __name__ == "__main__":
    main()
