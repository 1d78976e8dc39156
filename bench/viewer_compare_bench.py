#!/usr/bin/env python3
"""The whole client beside TigerVNC's vncviewer, watching the same remote desktop.

One private Xvnc desktop (1920x1080) is watched at the same time by our client (through the
stand-in service bridged to it) and by xtigervncviewer (straight to the desktop), each full
screen on its own 1920x1080 Xvfb with openbox. The script then drives the remote desktop
itself and prints, side by side:

  - CPU of each viewer process, and of the viewer plus its Xvfb, idle for 30 s and while the
    remote screen changes at 60 fps (full-screen solid fills) and at 30 fps (desktop-like
    pictures);
  - the same while the pointer circles over each viewer's window at 60 Hz (moved through
    XTest on each local display at once), with the remote screen still and with the 60 fps
    fills, and while xdotool types into an xterm on the remote desktop through each viewer;
  - distinct frames per second reaching each local display, and the latency from the change
    on the remote desktop to the new pixels on the local display (p50 / p95);
  - CPU of each viewer idle again with each of the client's session windows open in turn
    (command palette, chat, transfers drawer, diagnostics, zoom/display controls, "V1 features"),
    each once OCR reads it on the display, in a session that grants the chat and file transfer
    they show, the pointer resting over the desktop; vncviewer has no such windows and stays idle;
  - unique (USS) and proportional (PSS) memory of each viewer in the idle session (the goals),
    and resident (RSS, peak), USS and PSS once every phase has run; with each, the part of USS that the process wrote (the rest
    are pages of files, such as a software OpenGL driver's code, that only this process has
    mapped: unique while no other process uses that driver).

Each drawn frame carries its number as the colour of the middle of the screen; a poller per
local display reads the middle pixel back about once a millisecond. The CPU phases run
without the pollers, so their own cost on the Xvfb servers does not count. Both viewers run
through every phase at the same time, so the machine's load weighs on both alike.

    bench/viewer_compare_bench.py [--build build] [--idle-seconds 30] [--seconds 15] [--window-seconds 10]
"""

import argparse
import ctypes
import math
import multiprocessing as mp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle_cpu_bench as common  # noqa: E402

W, H = 1920, 1080
CODES = 64  # frame numbers are told apart modulo this; far longer than any latency
MARK = (W // 2 - 240, H // 2 - 135, 480, 270)  # the middle area that carries the number
REFERENCE = "TigerVNC vncviewer (xtigervncviewer), same desktop, same run"
# The client's session windows, each opened and closed by its shortcut, and a text it
# shows once open (the chat's contacts and the transfers drawer only where the session
# grants chat and file transfer: SESSION_GRANT).
SESSION_WINDOWS = (("palette", "ctrl+alt+shift+p", "Workspace actions"), ("chat", "ctrl+alt+shift+c", "Contacts"),
                   ("drawer", "ctrl+alt+shift+f", "File transfers"),
                   ("diagnostics", "ctrl+alt+shift+d", "Quillmarsh diagnostics"),
                   ("zoom/display", "ctrl+alt+shift+z", "Mode:"), ("V1 features", "ctrl+alt+shift+v", "V1 contract"))
SESSION_GRANT = "chat,file_upload,file_download"


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p), ("destroy_image", ctypes.c_void_p),
                ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p), ("sub_image", ctypes.c_void_p),
                ("add_pixel", ctypes.c_void_p)]


class X11:
    """The few Xlib calls the driver and the pollers need, through ctypes."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        vp, ul, i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
        x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = vp, [ctypes.c_char_p]
        x.XDefaultScreen.argtypes = [vp]
        x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = ul, [vp]
        x.XDefaultGC.restype, x.XDefaultGC.argtypes = vp, [vp, i]
        x.XDefaultVisual.restype, x.XDefaultVisual.argtypes = vp, [vp, i]
        x.XSetForeground.argtypes = [vp, vp, ul]
        x.XFillRectangle.argtypes = [vp, ul, vp, i, i, ctypes.c_uint, ctypes.c_uint]
        x.XSync.argtypes = [vp, i]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [vp, ul, i, i, ctypes.c_uint, ctypes.c_uint, ul, i]
        x.XCreateImage.restype = ctypes.POINTER(XImage)
        x.XCreateImage.argtypes = [vp, vp, ctypes.c_uint, i, i, ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, i, i]
        x.XPutImage.argtypes = [vp, ul, vp, ctypes.POINTER(XImage), i, i, i, i, ctypes.c_uint, ctypes.c_uint]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            sys.exit(f"viewer_compare_bench: cannot open display {display}")
        screen = x.XDefaultScreen(self.dpy)
        self.root = x.XDefaultRootWindow(self.dpy)
        self.gc = x.XDefaultGC(self.dpy, screen)
        self.visual = x.XDefaultVisual(self.dpy, screen)
        self.images = []  # (XImage pointer, its pixel buffer), kept for the run

    def fill(self, rgb, x, y, w, h):
        self.x.XSetForeground(self.dpy, self.gc, rgb)
        self.x.XFillRectangle(self.dpy, self.root, self.gc, x, y, w, h)

    def add_image(self, pixels):
        buf = ctypes.create_string_buffer(pixels, len(pixels))
        img = self.x.XCreateImage(self.dpy, self.visual, 24, 2, 0, buf, W, H, 32, 0)
        self.images.append((img, buf))

    def put_image(self, k):
        self.x.XPutImage(self.dpy, self.root, self.gc, self.images[k][0], 0, 0, 0, 0, W, H)

    def sync(self):
        self.x.XSync(self.dpy, 0)

    def pixel(self, x, y):
        img = self.x.XGetImage(self.dpy, self.root, x, y, 1, 1, 0xFFFFFFFFFFFFFFFF, 2)
        if not img:
            return None
        value = ctypes.c_uint32.from_address(img.contents.data).value & 0xFFFFFF
        ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(img.contents.destroy_image)(ctypes.cast(img, ctypes.c_void_p))
        return value


def circle(display, seconds, out):
    """Moves the pointer of a local display round a circle over the window at 60 Hz."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype, x11.XOpenDisplay.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(display.encode())
    out.send("ready")
    out.recv()
    start = time.monotonic()
    n = 0
    while True:
        tick = start + n / 60.0
        if tick - start >= seconds:
            break
        now = time.monotonic()
        if tick > now:
            time.sleep(tick - now)
        a = 2 * math.pi * n / 120.0  # a turn every 2 s
        xtst.XTestFakeMotionEvent(dpy, -1, int(W / 2 + 400 * math.cos(a)), int(H / 2 + 300 * math.sin(a)), 0)
        x11.XFlush(dpy)
        n += 1
    out.send(n)


def code_colour(n):
    c = n % CODES
    return (((c & 3) * 64 + 32) << 16) | ((((c >> 2) & 3) * 64 + 32) << 8) | (((c >> 4) & 3) * 64 + 32)


def colour_code(rgb):
    """The frame code a colour carries, or None for anything else (lossy encodings move a
    colour a little; a picture's own pixels are not near the levels)."""
    code = 0
    for shift, place in ((16, 0), (8, 2), (0, 4)):
        v = (rgb >> shift) & 0xFF
        level = v // 64
        if abs(v - (level * 64 + 32)) > 20:
            return None
        code |= level << place
    return code


def desktop_pictures(count):
    """Desktop-like 1920x1080 pictures (BGRX): a gradient, windows with title bars and lines
    of glyph-like runs, different in each picture; the middle area a neutral grey."""
    pictures = []
    for k in range(count):
        rows = []
        for y in range(H):
            g = (y * 255 // H + k * 20) & 0xFF
            row = bytearray(bytes((g, 80, 40, 0)) * W)
            for wx, wy, ww, wh in ((80 + 40 * k, 60, 900, 700), (700, 300 + 20 * k, 1000, 650)):
                if wy <= y < wy + wh:
                    if y < wy + 28:
                        row[wx * 4:(wx + ww) * 4] = bytes((160, 90, 30, 0)) * ww
                    else:
                        line = bytearray(b"\xf8\xf8\xf8\x00" * ww)
                        if (y - wy) % 18 < 11:
                            seed = (y * 7919 + k * 104729) & 0xFFFF
                            for gx in range(8, ww - 8, 7):
                                seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                                if seed & 3:
                                    run = 2 + (seed >> 8) % 4
                                    line[gx * 4:(gx + run) * 4] = b"\x20\x20\x20\x00" * run
                        row[wx * 4:(wx + ww) * 4] = line
            mx, my, mw, mh = MARK
            if my <= y < my + mh:
                row[mx * 4:(mx + mw) * 4] = b"\x80\x80\x80\x00" * mw
            rows.append(bytes(row))
        pictures.append(b"".join(rows))
    return pictures


def drive(display, fps, seconds, pictures_count, out):
    """Draws numbered frames on the remote desktop at `fps`; sends (n, time drawn) back."""
    x = X11(display)
    if pictures_count:
        for p in desktop_pictures(pictures_count):
            x.add_image(p)
    out.send("ready")
    out.recv()  # go
    drawn = []
    start = time.monotonic()
    n = 0
    while True:
        tick = start + n / fps
        now = time.monotonic()
        if tick - start >= seconds:
            break
        if tick > now:
            time.sleep(tick - now)
        if pictures_count:
            x.put_image(n % pictures_count)
            x.fill(code_colour(n), *MARK)
        else:
            x.fill(code_colour(n), 0, 0, W, H)
        x.sync()
        drawn.append((n, time.monotonic()))
        n += 1
    out.send(drawn)


def poll(display, seconds, out):
    """Reads the middle pixel of a local display about once a millisecond; sends the times
    at which a new frame code appeared."""
    x = X11(display)
    out.send("ready")
    out.recv()
    seen = []
    last = None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rgb = x.pixel(W // 2, H // 2)
        code = colour_code(rgb) if rgb is not None else None
        if code is not None and code != last:
            seen.append((time.monotonic(), code))
            last = code
        time.sleep(0.0005)
    out.send(seen)


def start_proc(target, *args):
    mine, theirs = mp.Pipe()
    p = mp.Process(target=target, args=(*args, theirs), daemon=True)
    p.start()
    if mine.recv() != "ready":
        sys.exit("viewer_compare_bench: a helper process did not start")
    return p, mine


def latencies(drawn, seen):
    """Each newly seen frame's delay from the moment it was drawn."""
    by_code = {}
    for n, t in drawn:
        by_code.setdefault(n % CODES, []).append(t)
    out = []
    for t_seen, code in seen:
        earlier = [t for t in by_code.get(code, []) if t <= t_seen]
        if earlier:
            out.append(t_seen - max(earlier))
    return out


def pct(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def memory(pid):
    m = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                m[parts[0][:-1]] = int(parts[1])
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                m["VmHWM"] = int(line.split()[1])
    return {"rss": m.get("Rss", 0) / 1024, "uss": (m.get("Private_Clean", 0) + m.get("Private_Dirty", 0)) / 1024,
            "pss": m.get("Pss", 0) / 1024, "dirty": m.get("Private_Dirty", 0) / 1024,
            "peak": m.get("VmHWM", 0) / 1024}


def cpu_window(pids, seconds):
    c0 = {k: common.cpu_seconds(p) for k, p in pids.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    t1 = time.monotonic()
    return {k: (common.cpu_seconds(p) - c0[k]) / (t1 - t0) for k, p in pids.items()}


def window_phases(display, pids, seconds, workdir):
    """The idle CPU of `pids` with each session window open in turn on the client's display,
    each measured once the display shows its text; {label: cpu}. The pointer stays where it
    was parked, over the desktop."""
    out = {}
    for name, keys, text in SESSION_WINDOWS:
        common.xdotool(display, "key", keys)
        if not common.wait_for_text(display, text, workdir):
            subprocess.run(["import", "-display", display, "-window", "root", os.path.join(workdir, "window.png")])
            sys.exit(f"viewer_compare_bench: the {name} window never showed \"{text}\" (see {workdir})")
        time.sleep(1.0)  # settled
        out[f"idle, {name} open"] = cpu_window(pids, seconds)
        common.xdotool(display, "key", keys)
        if not common.wait_for_text(display, text, workdir, shown=False):
            sys.exit(f"viewer_compare_bench: the {name} window did not close (see {workdir})")
        time.sleep(1.0)
    return out


def changing_phase(remote, fps, seconds, pictures, pids=None, pollers=None, pointers=()):
    """Drives the desktop for `seconds` (not at all when `fps` is 0), the pointer circling on
    the `pointers` displays meanwhile; measures CPU of `pids`, or frames and latency through
    `pollers` ({name: display})."""
    driver, dpipe = start_proc(drive, remote, fps, seconds, pictures) if fps else (None, None)
    polls = {name: start_proc(poll, disp, seconds + 1.0) for name, disp in (pollers or {}).items()}
    movers = [start_proc(circle, disp, seconds) for disp in pointers]
    for _, pp in polls.values():
        pp.send("go")
    for _, mp in movers:
        mp.send("go")
    if dpipe:
        dpipe.send("go")
    cpu = cpu_window(pids, seconds) if pids else None
    for proc, mp in movers:
        mp.recv()
        proc.join()
    if not dpipe:
        return cpu, {}, 0.0
    drawn = dpipe.recv()
    driver.join()
    frames = {}
    for name, (proc, pp) in polls.items():
        seen = pp.recv()
        proc.join()
        lat = latencies(drawn, seen)
        frames[name] = {"fps": len(seen) / seconds, "p50": pct(lat, 0.5) * 1000, "p95": pct(lat, 0.95) * 1000}
    return cpu, frames, len(drawn) / seconds


def typing_phase(procs, remote, displays, seconds, pids):
    """xdotool types through each viewer (on its local display, at once) into an xterm on the
    remote desktop, ten characters a second each, while the CPU of `pids` is measured."""
    term = procs.start("xterm", ["xterm", "-geometry", "80x24+0+0", "-e", "cat"], {"DISPLAY": remote})
    ids = []

    def shown():
        ids[:] = common.xdotool(remote, "search", "--class", "xterm").stdout.split()
        return bool(ids)

    if not common.wait_until(shown):
        sys.exit("viewer_compare_bench: the xterm did not show on the remote desktop")
    common.xdotool(remote, "windowfocus", ids[0])
    time.sleep(1)
    text = ("the quick brown fox jumps over the lazy dog " * (int(seconds) + 2))[:int(seconds * 10) + 20]
    typists = [procs.start(f"type-{n}", ["xdotool", "type", "--delay", "100", "--", text], {"DISPLAY": d})
               for n, d in enumerate(displays)]
    cpu = cpu_window(pids, seconds)
    for p in typists + [term]:
        if p.poll() is None:
            p.terminate()
        p.wait()
    return cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--idle-seconds", type=float, default=30.0)
    ap.add_argument("--seconds", type=float, default=15.0)
    ap.add_argument("--window-seconds", type=float, default=10.0,
                    help="seconds of idle CPU with each session window open (default 10)")
    args = ap.parse_args()
    for tool in ("Xvfb", "Xvnc", "openbox", "xdotool", "xsetroot", "xtigervncviewer"):
        if not shutil.which(tool):
            sys.exit(f"viewer_compare_bench: {tool} is not installed (scripts/install-deps)")
    build = os.path.abspath(args.build)
    client = os.path.join(build, "client/native/quillmarsh-client")

    # Kept when the run fails, for its logs.
    work = tempfile.mkdtemp(prefix="qm-viewer-bench-")
    if True:
        procs = common.Procs(work)
        try:
            broker_port, rfb_port, remote = common.start_remote_desktop(
                procs, build, work, f"{W}x{H}", ("-AlwaysShared", "-AcceptSetDesktopSize=0"), SESSION_GRANT)

            ours_display, ours_xvfb = common.start_window_display(procs, work, "xvfb-client")
            root = os.path.join(work, "client-home")
            ours = common.run_client(procs, client, ours_display, root)
            common.sign_in(ours_display, common.client_window(ours_display), broker_port, root, work)
            common.park_pointer(ours_display, None)

            ref_display, ref_xvfb = common.start_window_display(procs, work, "xvfb-viewer")
            ref = procs.start("vncviewer", ["xtigervncviewer", "-FullScreen", "-RemoteResize=0", "-Shared=1",
                                            "-SecurityTypes", "None", "-AcceptClipboard=0", "-SendClipboard=0",
                                            f"127.0.0.1::{rfb_port}"], {"DISPLAY": ref_display})
            common.park_pointer(ref_display, None)

            # Both must show the desktop before anything is measured.
            x = X11(remote)
            x.fill(code_colour(5), 0, 0, W, H)
            x.sync()
            for name, disp in (("client", ours_display), ("vncviewer", ref_display)):
                probe = X11(disp)
                if not common.wait_until(lambda: colour_code(probe.pixel(W // 2, H // 2) or 0) == 5, limit=60):
                    subprocess.run(["import", "-display", disp, "-window", "root", os.path.join(work, name + ".png")])
                    sys.exit(f"viewer_compare_bench: the {name} never showed the remote desktop (see {work})")
            time.sleep(3)

            pids = {"client": ours.pid, "client Xvfb": ours_xvfb.pid, "vncviewer": ref.pid,
                    "vncviewer Xvfb": ref_xvfb.pid}
            results = {}
            results["idle"] = cpu_window(pids, args.idle_seconds)
            idle_mem = {"client": memory(ours.pid), "vncviewer": memory(ref.pid)}
            results.update(window_phases(ours_display, pids, args.window_seconds, work))
            shown = {"client": ours_display, "vncviewer": ref_display}
            frames = {}
            drawn_rate = {}
            pointers = (ours_display, ref_display)
            for label, fps, pictures, moving in (("60 fps fills", 60, 0, ()), ("30 fps pictures", 30, 6, ()),
                                                 ("pointer, still screen", 0, 0, pointers),
                                                 ("pointer + 60 fps fills", 60, 0, pointers)):
                results[label], _, _ = changing_phase(remote, fps, args.seconds, pictures, pids=pids, pointers=moving)
                if fps:
                    _, frames[label], drawn_rate[label] = changing_phase(remote, fps, args.seconds, pictures,
                                                                         pollers=shown, pointers=moving)
                for disp in pointers:
                    common.park_pointer(disp, None)
            results["typing"] = typing_phase(procs, remote, pointers, args.seconds, pids)
            mem = {"client": memory(ours.pid), "vncviewer": memory(ref.pid)}
        finally:
            procs.stop_all()
    shutil.rmtree(work, ignore_errors=True)

    def ratio(a, b):
        return a / b if b else float("inf")

    print(f"viewer_compare_bench: {W}x{H} remote desktop, both viewers full screen under Xvfb + openbox;")
    print(f"reference: {REFERENCE}; load average at the end {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'figure':<52} {'client':>10} {'vncviewer':>10} {'ratio':>7}  goal")

    def row(name, a, b, unit, goal):
        print(f"{name:<52} {a:>9.2f}{unit} {b:>9.2f}{unit} {ratio(a, b):>7.2f}  {goal}")

    def met(ok):
        return "met" if ok else "not met"

    def cpu_rows(label, viewer_goal=lambda a, b: "", with_xvfb_goal=lambda a, b: ""):
        c = results[label]
        a, b = c["client"] * 100, c["vncviewer"] * 100
        row(f"CPU {label}, viewer (% of a core)", a, b, "%", viewer_goal(a, b))
        a, b = (c["client"] + c["client Xvfb"]) * 100, (c["vncviewer"] + c["vncviewer Xvfb"]) * 100
        row(f"CPU {label}, viewer + its Xvfb", a, b, "%", with_xvfb_goal(a, b))

    def frame_rows(label, fps_goal, p50_goal, p95_goal):
        f = frames[label]
        r = ratio(f["client"]["fps"], f["vncviewer"]["fps"])
        row(f"frames/s shown, {label} ({drawn_rate[label]:.1f} drawn)", f["client"]["fps"], f["vncviewer"]["fps"],
            " ", f">= {fps_goal}x: {met(r >= fps_goal)}")
        r = ratio(f["client"]["p50"], f["vncviewer"]["p50"])
        row(f"latency p50, {label} (ms)", f["client"]["p50"], f["vncviewer"]["p50"], " ",
            f"<= {p50_goal}x: {met(r <= p50_goal)}")
        r = ratio(f["client"]["p95"], f["vncviewer"]["p95"])
        row(f"latency p95, {label} (ms)", f["client"]["p95"], f["vncviewer"]["p95"], " ",
            f"<= {p95_goal}x: {met(r <= p95_goal)}")

    cpu_rows("idle", lambda a, b: f"client <= 1%: {met(a <= 1.0)}")
    for name, _, _ in SESSION_WINDOWS:
        cpu_rows(f"idle, {name} open", lambda a, b: f"client <= 1%: {met(a <= 1.0)}")
    cpu_rows("60 fps fills", with_xvfb_goal=lambda a, b: f"<= 1.0x: {met(ratio(a, b) <= 1.0)}")
    frame_rows("60 fps fills", 0.9, 1.25, 1.5)
    cpu_rows("30 fps pictures", with_xvfb_goal=lambda a, b: f"<= 0.5x: {met(ratio(a, b) <= 0.5)}")
    frame_rows("30 fps pictures", 0.9, 1.25, 1.5)
    cpu_rows("pointer, still screen", lambda a, b: f"<= 3x and <= 6%: {met(ratio(a, b) <= 3 and a <= 6)}")
    cpu_rows("pointer + 60 fps fills", lambda a, b: f"<= 2x: {met(ratio(a, b) <= 2)}")
    frame_rows("pointer + 60 fps fills", 0.95, 1.15, 1.3)
    cpu_rows("typing", lambda a, b: "stated", lambda a, b: "stated")
    for m, key, name, goal in ((idle_mem, "uss", "USS idle (MiB)", 35), (idle_mem, "pss", "PSS idle (MiB)", 50),
                               (idle_mem, "dirty", "  of USS written, not file pages (MiB)", None),
                               (mem, "rss", "RSS at the end (MiB)", None), (mem, "peak", "RSS peak (MiB)", None),
                               (mem, "uss", "USS at the end (MiB)", None), (mem, "pss", "PSS at the end (MiB)", None),
                               (mem, "dirty", "  of USS written, not file pages (MiB)", None)):
        c = m["client"][key]
        row(name, c, m["vncviewer"][key], " ", f"client <= {goal} MiB: {met(c <= goal)}" if goal else "stated")


if __name__ == "__main__":
    main()
