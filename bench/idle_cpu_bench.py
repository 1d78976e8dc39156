#!/usr/bin/env python3
"""Idle CPU of the client: the sign-in screen and a connected session that nothing changes.

Runs the client from a build folder on a private Xvfb display with openbox, and for the
session the stand-in service bridged to a private Xvnc desktop, then counts the client's
CPU time (utime + stime from /proc/<pid>/stat) over a quiet window. Prints each figure as
a share of one core and the ratio against the reference: either a second client binary
measured the same way in the same run (--reference-client), or the figures recorded on
the development machine for the client before idle frames were skipped.

The session's quiet window starts --session-settle seconds (default 3) after its scheduler
started. A new session asks the workspace for a full refresh a few times in its first 16 s
(each one decoded, uploaded and drawn): --session-settle 17 measures the session after them.

    bench/idle_cpu_bench.py [--build build] [--seconds 20] [--session-settle 3] [--reference-client PATH]
"""

import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The client as it was before unchanged frames were skipped (commit 4b41c50), measured
# with this script on the development machine (software OpenGL, 20 s windows, a 1280x800
# remote desktop, the machine shared with other builds).
RECORDED_REFERENCE = {"sign-in": 0.2380, "session": 0.8517}
RECORDED_REFERENCE_NAME = "client at 4b41c50 (every frame rendered), recorded"
GOAL_SHARE = 0.03

OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <applications><application class="*"><decor>no</decor></application></applications>
</openbox_config>
"""


def start_x_server(procs, name, argv, env=None):
    """Starts an X server (Xvfb, Xvnc) that takes a free display number itself and names it
    once it accepts clients (-displayfd); gives the display's number. A number chosen here
    could be taken by another run before the server starts, and both runs would use one
    display."""
    r, w = os.pipe()
    procs.start(name, [argv[0], "-displayfd", str(w), *argv[1:]], env, pass_fds=(w,))
    os.close(w)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([r], [], [], 0.5)[0]:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
    os.close(r)
    if not number.strip().isdigit():
        sys.exit(f"bench: {argv[0]} did not start")
    return int(number)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, limit=60.0, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return False


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields; fields[0] here is the 3rd.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    return (c1 - c0) / (t1 - t0)


class Procs:
    def __init__(self, workdir):
        self.procs = []
        self.workdir = workdir

    def start(self, name, argv, env=None, pass_fds=()):
        out = open(os.path.join(self.workdir, name + ".txt"), "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=full_env, start_new_session=True,
                             pass_fds=pass_fds)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)


def client_window(display):
    r = xdotool(display, "search", "--onlyvisible", "--name", "^Quillmarsh Client$")
    ids = r.stdout.split()
    return ids[0] if r.returncode == 0 and ids else None


def log_text(root):
    logs = os.path.join(root, "state", "Quillmarsh", "logs")
    try:
        return "".join(open(os.path.join(logs, n), errors="replace").read() for n in os.listdir(logs))
    except OSError:
        return ""


def run_client(procs, client, display, root):
    os.makedirs(os.path.join(root, "config", "quillmarsh"), exist_ok=True)
    with open(os.path.join(root, "config", "quillmarsh", "settings.json"), "w") as f:
        f.write('{\n  "downloads_dir": null,\n  "suppress_v1_features_on_startup": true\n}')
    env = {"DISPLAY": display, "XDG_STATE_HOME": root + "/state", "XDG_CONFIG_HOME": root + "/config",
           "HOME": root + "/home", "SDL_VIDEODRIVER": "x11", "LIBGL_ALWAYS_SOFTWARE": "1"}
    p = procs.start("client", [client], env)
    if not wait_until(lambda: client_window(display) is not None):
        sys.exit("idle_cpu_bench: the client window did not show")
    return p


def park_pointer(display, wid):
    # Away from the window, so no hover effect keeps changing.
    xdotool(display, "mousemove", "--sync", "5", "5")


def start_window_display(procs, workdir, name="xvfb"):
    """A private 1920x1080 Xvfb with openbox; gives its name and the Xvfb process."""
    display = f":{start_x_server(procs, name, ['Xvfb', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'])}"
    xvfb = procs.procs[-1]
    rc = os.path.join(workdir, "openbox-rc.xml")
    with open(rc, "w") as f:
        f.write(OPENBOX_RC)
    procs.start(name + "-openbox", ["openbox", "--config-file", rc], {"DISPLAY": display})
    # A window mapped before the window manager runs may never be managed (or made full screen).
    if not wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
            ["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
            text=True).stdout):
        sys.exit("bench: openbox did not start")
    return display, xvfb


def start_remote_desktop(procs, build, workdir, geometry, xvnc_args=(), grant=None):
    """A private Xvnc desktop and the stand-in service bridged to it; gives the broker's
    port, the desktop's RFB port and its display name. `grant`: the abilities its Welcome
    grants, comma-separated (none by default), as a window that needs one is measured only
    where the session has it."""
    rfb_port = free_port()
    vn = start_x_server(procs, "xvnc", ["Xvnc", "-geometry", geometry, "-depth", "24", "-rfbport", str(rfb_port),
                                        "-SecurityTypes", "None", "-localhost", "-nolisten", "tcp", "-ac", *xvnc_args])
    subprocess.run(["xsetroot", "-display", f":{vn}", "-solid", "#2f5d50"])
    broker_port = free_port()
    sim_log = os.path.join(workdir, "sim.txt")
    procs.start("sim", [os.path.join(build, "server/workspace-sim/workspace-sim"), "--http-port", str(broker_port),
                        "--rfb-bridge", f"127.0.0.1:{rfb_port}", *(("--grant", grant) if grant else ())])
    if not wait_until(lambda: "workspace-sim: broker" in open(sim_log, errors="replace").read()):
        sys.exit("bench: the stand-in did not start")
    return broker_port, rfb_port, f":{vn}"


def screen_text(display, workdir):
    """What OCR reads on the whole display, each line with its spaces taken out: read as it
    is and negated (light text on a deep fill), at three grey levels, as a window's text
    comes in both."""
    shot = os.path.join(workdir, "ocr.png")
    if subprocess.run(["import", "-display", display, "-window", "root", shot], capture_output=True).returncode:
        return []
    lines = []
    gray = os.path.join(workdir, "ocr.pgm")
    for negate in ((), ("-negate",)):
        for threshold in (70, 80, 60):
            if subprocess.run(["convert", shot, "-colorspace", "Gray", *negate, "-resize", "200%", "-threshold",
                               f"{threshold}%", "-depth", "8", "pgm:" + gray], capture_output=True).returncode:
                continue
            r = subprocess.run(["tesseract", gray, "stdout", "--psm", "11"], capture_output=True, text=True,
                               env=dict(os.environ, OMP_THREAD_LIMIT="1"))
            lines += ["".join(line.split()) for line in r.stdout.splitlines() if line.strip()]
    return lines


def wait_for_text(display, needle, workdir, shown=True, limit=60.0):
    """Waits until OCR reads `needle` (spaces ignored) on the display, or, with `shown`
    false, until it no longer does."""
    want = "".join(needle.split())
    return wait_until(lambda: any(want in line for line in screen_text(display, workdir)) == shown, limit=limit, step=0.5)


def type_sign_in(display, broker_port, delay_ms=30):
    """Types the stand-in's broker, the demo user and its password into the sign-in form:
    Tab reaches the first field, each Tab the next."""
    xdotool(display, "key", "Tab")
    xdotool(display, "key", "ctrl+a")
    xdotool(display, "type", "--delay", str(delay_ms), f"http://127.0.0.1:{broker_port}")
    xdotool(display, "key", "Tab")
    xdotool(display, "type", "--delay", str(delay_ms), "demo")
    xdotool(display, "key", "Tab")
    xdotool(display, "type", "--delay", str(delay_ms), "demo-password")


def sign_in(display, wid, broker_port, root, workdir):
    """Signs in as the stand-in's demo user with the keyboard and waits for the session."""
    # Keys go to the focused window only once it has drawn its first frames.
    xdotool(display, "windowactivate", "--sync", wid)
    xdotool(display, "windowfocus", "--sync", wid)
    time.sleep(1.0)
    type_sign_in(display, broker_port)
    # Connect: the button under the fields, at the sign-in screen's fixed layout.
    geo = xdotool(display, "getwindowgeometry", "--shell", wid).stdout
    g = dict(line.split("=", 1) for line in geo.split() if "=" in line)
    xdotool(display, "mousemove", "--sync", str(int(g["X"]) + int(g["WIDTH"]) // 2), str(int(g["Y"]) + 499))
    xdotool(display, "click", "1")
    if not wait_until(lambda: "RFB bounded scheduler active" in log_text(root), limit=60):
        subprocess.run(["import", "-display", display, "-window", "root", os.path.join(workdir, "sign-in.png")])
        sys.exit("bench: no session started (see " + workdir + ")")


def bench_client(client, build, seconds, workdir, session_settle=3.0):
    results = {}
    procs = Procs(workdir)
    try:
        display, _ = start_window_display(procs, workdir)

        broker_port, _, _ = start_remote_desktop(procs, build, workdir, "1280x800")

        root = os.path.join(workdir, "client-home")
        p = run_client(procs, client, display, root)
        wid = client_window(display)
        park_pointer(display, wid)
        time.sleep(2)  # the first frames, the fonts, the logo
        results["sign-in"] = measure(p.pid, seconds)

        sign_in(display, wid, broker_port, root, workdir)
        park_pointer(display, wid)
        time.sleep(session_settle)  # the first full update, the start-up refreshes, the screen's own settling
        results["session"] = measure(p.pid, seconds)
    finally:
        procs.stop_all()
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--session-settle", type=float, default=3.0,
                    help="seconds between the session's start and its quiet window (default 3)")
    ap.add_argument("--reference-client", help="another client binary, measured the same way in this run")
    args = ap.parse_args()
    for tool in ("Xvfb", "Xvnc", "openbox", "xdotool", "xsetroot"):
        if not shutil.which(tool):
            sys.exit(f"idle_cpu_bench: {tool} is not installed (scripts/install-deps)")
    build = os.path.abspath(args.build)
    client = os.path.join(build, "client/native/quillmarsh-client")
    with tempfile.TemporaryDirectory(prefix="qm-idle-bench-") as work:
        os.makedirs(os.path.join(work, "ours"))
        ours = bench_client(client, build, args.seconds, os.path.join(work, "ours"), args.session_settle)
        if args.reference_client:
            os.makedirs(os.path.join(work, "reference"))
            ref = bench_client(os.path.abspath(args.reference_client), build, args.seconds, os.path.join(work, "reference"),
                               args.session_settle)
            ref_name = args.reference_client + ", measured in this run"
        else:
            ref, ref_name = RECORDED_REFERENCE, RECORDED_REFERENCE_NAME
    print(f"idle CPU, share of one core over {args.seconds:g} s (session: from {args.session_settle:g} s after its start); "
          f"reference: {ref_name}")
    print(f"{'screen':<10} {'client':>8} {'reference':>10} {'ratio':>7} {'goal':>8}")
    for key in ("sign-in", "session"):
        ratio = ours[key] / ref[key] if ref.get(key) else float("nan")
        verdict = "met" if ours[key] <= GOAL_SHARE else "missed"
        print(f"{key:<10} {ours[key] * 100:7.2f}% {ref[key] * 100:9.2f}% {ratio:7.3f} {verdict:>8}")
    print(f"goal: at most {GOAL_SHARE * 100:g}% of one core on each screen")


if __name__ == "__main__":
    main()
