#!/usr/bin/env python3
"""The desktop program at rest beside its floor, a bare GTK3 + WebKitGTK window.

Each round starts the floor and the program one after the other (alternately, so a busy
machine weighs on both alike), each on an Xvfb display of its own, with its own HOME, XDG
folders and data folder, and without a network where `unshare -rn` works. For each it
measures, over every process of its session:

  - the time to the first complete screen: from the start until the screen has shown the
    same non-blank frame for two seconds (the time of the first frame of that run);
  - RSS and PSS once the screen is complete and settled;
  - CPU seconds and wake-ups per second (context switches of every thread) over a period
    with the window shown and one with it unmapped (as closed to the tray);
  - writes while idle: the files that changed in the session's own folders (HOME and its XDG
    folders, the runtime folder, the data folder), and the bytes each process sent to the disk
    (write_bytes of /proc/<pid>/io) in both periods; with --trace S, strace on every process
    for S seconds after them names every file written, renamed or removed. It also names the
    three threads that woke most in each period.

With --trial and --lorq-dev it also runs a third, signed in: the trial program (the same
program whose enrollment service and relay are the trial services on loopback), its device
enrolled into its data folder by `lorq-dev trial-services --device-data` before it starts.
It opens every section from the sidebar once, returns to the Router section and measures
RSS and PSS "after every section" before its idle periods (signed in, Router running).

It also runs the floor a second time, making one script-message round trip every 5 s
(--floor-round-trip MS; 0 leaves it out): what the sign-in gate's refresh of the identity's
status costs a bare window. Beside the ratios to the floor it prints the programs' shown CPU
against that one.

It prints each round, the medians and the ratios program/floor.

  bench/desktop_idle/run.py --program build/run/desktop/lorq-router-desktop \\
      --floor build/run/bench/desktop_idle_floor [--trial build/run/desktop/lorq-router-trial \\
      --lorq-dev build/run/tools/lorq_dev/lorq-dev] [--rounds 3] [--shown 60] [--hidden 60] [--trace 30] \\
      [--floor-round-trip 5000] [--program-env NAME=VALUE ...]

Where `unshare -rn` works the whole run (Xvfb, trial services, programs) happens in a network
namespace of its own with only loopback up.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

PAGE = os.sysconf("SC_PAGE_SIZE")


def session_pids(sid):
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            pids.append(int(name))
    return pids


def thread_runtimes(sid):
    """Each thread's time on a CPU so far, in seconds, from the scheduler's own nanosecond count
    (the clock ticks of /proc/<pid>/stat come in steps of 10 ms, a tenth of a minute at rest)."""
    times = {}
    for pid in session_pids(sid):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    times[(pid, int(tid))] = int(f.read().split()[0]) / 1e9
            except (OSError, ValueError, IndexError):
                continue
    return times


def switches(pid):
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        total = 0
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            continue
        counts[(pid, int(tid))] = total
    return counts


def write_bytes(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(pids):
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return str(pid)


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return str(tid)


def counters(sid):
    """Per process bytes written, per thread context switches."""
    written, ctx = {}, {}
    for pid in session_pids(sid):
        try:
            ctx.update(switches(pid))
            written[pid] = write_bytes(pid)
        except OSError:
            pass
    return ctx, written


def per_process(before, after):
    """What each process (by name) added between two samples, the zero ones left out; keys
    are pids or (pid, tid) pairs."""
    names = {}
    for key, value in after.items():
        grew = value - before.get(key, 0)
        if grew:
            name = process_name(key[0] if isinstance(key, tuple) else key)
            names[name] = names.get(name, 0) + grew
    return names


def grown(before, after):
    # What ended between the two samples is lost (its last counts are not known); what
    # began counts whole.
    return sum(value - before.get(key, 0) for key, value in after.items())


def folder_state(root):
    state = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            state[path] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return state


def changed(before, after):
    return sorted(
        [path for path, value in after.items() if before.get(path) != value] + [path for path in before if path not in after]
    )


def frame(display):
    out = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True).stdout
    # A blank screen shows the root's black and at most one fill (a window mapped with its
    # background, a document before its script has drawn): the rows across the middle of
    # the screen (inside a 1120x760 window, centred or at the top left) hold at most four
    # byte values (black, and the three of one colour), where a drawn page, even without
    # text there, holds more.
    header_size, bytes_per_line, colours = (struct.unpack(">I", out[i : i + 4])[0] for i in (0, 48, 76))
    data = header_size + colours * 12
    blank = len(set(out[data + bytes_per_line * 380 : data + bytes_per_line * 420])) <= 4
    # The pixels alone: xwd leaves bytes of its colour map entries unset, so the whole dump
    # can differ between two looks at the same screen.
    return hashlib.sha1(out[data:]).hexdigest(), blank


def first_complete_screen(display, started, limit=90.0, still=2.0):
    last, since = None, None
    trace = os.environ.get("DESKTOP_IDLE_TRACE")
    while time.monotonic() - started < limit:
        digest, blank = frame(display)
        now = time.monotonic()
        if trace and digest != last:
            print(f"    frame {now - started:6.2f} s {'blank' if blank else digest[:8]}", flush=True)
            subprocess.run(["import", "-display", display, "-window", "root", f"{trace}-{now - started:05.2f}.png"])
        if blank or digest != last:
            last, since = digest, (None if blank else now)
        elif since is not None and now - since >= still:
            return since - started
        time.sleep(0.1)
    return float("nan")


def windows(display):
    out = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "."],
        capture_output=True,
        text=True,
        env={**os.environ, "DISPLAY": display},
    ).stdout
    return out.split()


# The sidebar's seven buttons, as the window lays them out at 1120x760 (expanded sidebar):
# the centre of each, relative to the window. Router first.
NAV_X = 100
NAV_Y = [132, 186, 240, 294, 348, 402, 456]


def click(display, window, x, y):
    env = {**os.environ, "DISPLAY": display}
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=env)
    # Away from the sidebar, so no hover stays on a button.
    subprocess.run(["xdotool", "mousemove", "--window", window, "700", "600"], env=env)


def visit_sections(display, seconds):
    shown = windows(display)
    if not shown:
        return False
    window = shown[0]
    for y in NAV_Y[1:] + NAV_Y[:1]:
        click(display, window, NAV_X, y)
        time.sleep(seconds)
    return True


def scratch_state(scratch):
    # The session's own folders: HOME with its XDG folders, the runtime folder and the data
    # folder (not the trial services' folder beside them).
    state = {}
    for folder in ("home", "run", "data"):
        state.update(folder_state(os.path.join(scratch, folder)))
    return state


def measure(sid, seconds, scratch):
    before_files = scratch_state(scratch)
    ctx0, w0 = counters(sid)
    # Every thread is looked at four times a second, so that one which ends within the period
    # loses at most its last quarter second; one that begins in it counts from zero.
    cpu0 = thread_runtimes(sid)
    cpu1 = dict(cpu0)
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        time.sleep(min(0.25, left))
        cpu1.update(thread_runtimes(sid))
    ctx1, w1 = counters(sid)
    busiest = sorted(((ctx1[key] - ctx0.get(key, 0), key) for key in ctx1), reverse=True)[:3]
    return {
        "cpu": grown(cpu0, cpu1),
        "threads": [f"{process_name(pid)}:{thread_name(pid, tid)} {count / seconds:.1f}/s"
                    for count, (pid, tid) in busiest if count],
        "per_process": per_process(cpu0, cpu1),
        "wakeups": grown(ctx0, ctx1) / seconds,
        "written": grown(w0, w1),
        "writers": per_process(w0, w1),
        "files": len(names := changed(before_files, scratch_state(scratch))),
        "names": [os.path.relpath(name, scratch) for name in names],
    }


def trace_writes(sid, seconds):
    """The files the session's processes open for writing, write, rename or remove while idle,
    from strace attached to every thread for `seconds` (after the measured periods: the trace
    costs CPU of its own)."""
    log = tempfile.NamedTemporaryFile(prefix="desktop-idle-trace-", delete=False).name
    command = ["strace", "-f", "-qq", "-y", "-o", log, "-e",
               "trace=openat,open,creat,write,pwrite64,writev,rename,renameat,renameat2,unlink,unlinkat,"
               "mkdir,mkdirat,truncate,ftruncate,fsync,fdatasync"]
    for pid in session_pids(sid):
        command += ["-p", str(pid)]
    tracer = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    try:
        tracer.wait(timeout=10)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait()
    found = {}
    with open(log, errors="replace") as f:
        for line in f:
            call = line.split(None, 1)[1] if line[:1].isdigit() else line
            name = call.split("(", 1)[0]
            path = None
            if name in ("write", "pwrite64", "writev", "ftruncate", "fsync", "fdatasync"):
                # -y names the file behind the descriptor: write(12</path/to/file>, ...
                start = call.find("<")
                end = call.find(">", start)
                if start > 0 and end > start:
                    path = call[start + 1 : end]
                if path is None or not path.startswith("/") or path.startswith(("/dev/", "/proc/", "/memfd:")):
                    continue
            elif name in ("openat", "open", "creat"):
                if name != "creat" and not any(flag in call for flag in ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC")):
                    continue
                quoted = call.split('"')
                path = quoted[1] if len(quoted) > 2 else None
            elif name.startswith(("rename", "unlink", "mkdir", "truncate")):
                quoted = call.split('"')
                path = quoted[1] if len(quoted) > 2 else None
            if path is None:
                continue
            found.setdefault(path, set()).add(name)
    os.unlink(log)
    return {path: sorted(calls) for path, calls in sorted(found.items())}


def no_network_prefix():
    try:
        if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode == 0:
            return ["unshare", "-rn"]
    except OSError:
        pass
    return []


def start_trial_services(lorq_dev, folder, data):
    """`lorq-dev trial-services` with the device enrolled into `data`; its line and process."""
    services = subprocess.Popen(
        [lorq_dev, "trial-services", folder, "--device-data", data],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
        text=True,
    )
    line = services.stdout.readline()
    if not line:
        services.wait()
        raise RuntimeError("the trial services did not start")
    return json.loads(line), services


def run_one(label, command, display_number, args, prefix, trial=False):
    scratch = tempfile.mkdtemp(prefix=f"desktop-idle-{label}-")
    home = os.path.join(scratch, "home")
    data = os.path.join(scratch, "data")
    for folder in (home, data, os.path.join(scratch, "run")):
        os.makedirs(folder, mode=0o700)
    display = f":{display_number}"
    xvfb = subprocess.Popen(
        ["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    time.sleep(1.0)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": display,
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local/state"),
        "XDG_RUNTIME_DIR": os.path.join(scratch, "run"),
        "LORQ_ROUTER_DESKTOP_DATA_DIR": data,
        "LANG": "C.UTF-8",
    }
    if not label.startswith("floor"):
        env.update(item.split("=", 1) for item in args.program_env)
    services = None
    if trial:
        line, services = start_trial_services(args.lorq_dev, os.path.join(scratch, "services"), data)
        env["LORQ_TRIAL_ENROLLMENT_BASE_URL"] = line["enrollment_base_url"]
        env["LORQ_TRIAL_RELAY_BASE_URL"] = line["relay_base_url"]
        env["LORQ_TRIAL_ROOT_PEM_FILE"] = line["root_pem"]
    started = time.monotonic()
    proc = subprocess.Popen(
        prefix + command, env=env, start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    result = {"label": label}
    try:
        result["first_screen"] = first_complete_screen(display, started)
        time.sleep(args.settle)
        pids = session_pids(proc.pid)
        result["rss"], result["pss"] = memory(pids)
        if trial:
            if not visit_sections(display, args.section):
                raise RuntimeError("no window to click")
            time.sleep(args.settle)
            result["rss_sections"], result["pss_sections"] = memory(session_pids(proc.pid))
        result["shown"] = measure(proc.pid, args.shown, scratch)
        for window in windows(display):
            subprocess.run(["xdotool", "windowunmap", window], env={**os.environ, "DISPLAY": display})
        time.sleep(2.0)
        result["hidden"] = measure(proc.pid, args.hidden, scratch)
        if args.trace:
            result["traced"] = trace_writes(proc.pid, args.trace)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if services is not None:
            services.stdin.close()
            try:
                services.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(services.pid, signal.SIGKILL)
                services.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    return result


def show(result):
    s, h = result["shown"], result["hidden"]
    sections = ""
    if "rss_sections" in result:
        sections = f"  after every section RSS {result['rss_sections']:7.1f} MiB PSS {result['pss_sections']:7.1f} MiB"
    print(
        f"  {result['label']:9} first screen {result['first_screen']:6.2f} s  RSS {result['rss']:7.1f} MiB"
        f"  PSS {result['pss']:7.1f} MiB  shown: CPU {s['cpu']:6.3f} s, {s['wakeups']:7.1f} wake-ups/s,"
        f" {s['files']} files, {s['written']} B  hidden: CPU {h['cpu']:6.3f} s,"
        f" {h['wakeups']:7.1f} wake-ups/s, {h['files']} files, {h['written']} B{sections}",
        flush=True,
    )
    for period in ("shown", "hidden"):
        cpu = ", ".join(f"{name} {value:.3f} s" for name, value in sorted(result[period]["per_process"].items()))
        print(f"    CPU while {period}: {cpu or 'none'}", flush=True)
        print(f"    busiest threads while {period}: {', '.join(result[period]['threads']) or 'none'}", flush=True)
        if result[period]["names"]:
            print(f"    files changed while {period}: {', '.join(result[period]['names'])}", flush=True)
        if result[period]["writers"]:
            writers = ", ".join(f"{name} {value} B" for name, value in sorted(result[period]["writers"].items()))
            print(f"    disk bytes written while {period}: {writers}", flush=True)
    for path, calls in result.get("traced", {}).items():
        print(f"    traced write: {path} ({', '.join(calls)})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--shown", type=float, default=60.0)
    parser.add_argument("--hidden", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=10.0)
    parser.add_argument("--display", type=int, default=91)
    parser.add_argument("--trial", help="the trial program, run signed in beside the other two")
    parser.add_argument("--lorq-dev", help="lorq-dev, for the trial services")
    parser.add_argument("--section", type=float, default=5.0, help="seconds on each section")
    parser.add_argument("--program-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable of the program's and the trial program's runs (not the floor's)")
    parser.add_argument("--floor-round-trip", type=int, default=5000, metavar="MS",
                        help="also run the floor with one bridge round trip every MS ms (0: not)")
    parser.add_argument("--trace", type=float, default=0.0,
                        help="after the idle periods, seconds of strace naming every file written")
    args = parser.parse_args()
    if bool(args.trial) != bool(args.lorq_dev):
        parser.error("--trial and --lorq-dev go together")
    prefix = []
    if os.environ.get("DESKTOP_IDLE_ISOLATED") == "1":
        print("network namespace: own (loopback only)")
    elif no_network_prefix():
        # The whole run in one namespace: the trial services and the programs meet on its
        # loopback, and nothing reaches further.
        script = 'ip link set lo up && exec "$0" "$@"'
        os.execvpe(
            "unshare",
            ["unshare", "-rn", "sh", "-c", script, sys.executable, *sys.argv],
            {**os.environ, "DESKTOP_IDLE_ISOLATED": "1"},
        )
    else:
        print("network namespace: shared")
    trip = f"floor+{args.floor_round_trip / 1000:g}s" if args.floor_round_trip > 0 else None
    rows = {"floor": [], "program": [], "signed-in": []}
    if trip:
        rows[trip] = []
    for round_index in range(args.rounds):
        print(f"round {round_index + 1}")
        order = [("floor", [args.floor], False), ("program", [args.program], False)]
        if trip:
            order.insert(1, (trip, [args.floor, "--round-trip-every", str(args.floor_round_trip)], False))
        if args.trial:
            order.append(("signed-in", [args.trial], True))
        if round_index % 2:
            order.reverse()
        for label, command, trial in order:
            result = run_one(label, command, args.display, args, prefix, trial)
            rows[label].append(result)
            show(result)

    def median(label, pick):
        return statistics.median(pick(r) for r in rows[label])

    figures = [
        ("first complete screen (s)", lambda r: r["first_screen"]),
        ("RSS at start (MiB)", lambda r: r["rss"]),
        ("PSS at start (MiB)", lambda r: r["pss"]),
        ("CPU shown (s)", lambda r: r["shown"]["cpu"]),
        ("CPU hidden (s)", lambda r: r["hidden"]["cpu"]),
        ("wake-ups/s shown", lambda r: r["shown"]["wakeups"]),
        ("wake-ups/s hidden", lambda r: r["hidden"]["wakeups"]),
        ("files changed idle, both periods", lambda r: r["shown"]["files"] + r["hidden"]["files"]),
        ("disk bytes written idle, both", lambda r: r["shown"]["written"] + r["hidden"]["written"]),
    ]
    print(f"medians of {args.rounds} rounds ({args.shown:.0f} s shown, {args.hidden:.0f} s hidden)")
    programs = ["program"] + (["signed-in"] if args.trial else [])
    labels = programs + ([trip] if trip else [])
    print(f"  {'figure':34}" + "".join(f" {label:>10} {'ratio':>6}" for label in labels) + f" {'floor':>10}")

    def row(name, picks):
        floor = median("floor", picks["floor"])
        cells = ""
        for label in labels:
            if picks.get(label) is None:
                cells += f" {'-':>10} {'-':>6}"
                continue
            value = median(label, picks[label])
            ratio = f"{value / floor:6.2f}" if floor else "     -"
            cells += f" {value:10.3f} {ratio}"
        print(f"  {name:34}{cells} {floor:10.3f}")

    for name, pick in figures:
        row(name, {"floor": pick, **{label: pick for label in labels}})
    if args.trial:
        # Against the floor at start: the floor has no sections to open.
        for name, key, start in (("RSS after every section (MiB)", "rss_sections", "rss"),
                                 ("PSS after every section (MiB)", "pss_sections", "pss")):
            row(name, {"floor": lambda r, k=start: r[k], "signed-in": lambda r, k=key: r[k]})
    if trip:
        # What the sign-in gate's refresh alone costs a bare window, beside what the programs cost.
        shown = lambda r: r["shown"]["cpu"]
        base = median(trip, shown)
        cells = ", ".join(f"{label} {median(label, shown) / base:.2f}" for label in programs) if base else "-"
        print(f"  CPU shown against the floor with a round trip every {args.floor_round_trip} ms: {cells}")

    # The goals hold for every round, not only for the medians.
    def per_round(label, base, period):
        return ", ".join(f"{r[period]['cpu'] / b[period]['cpu']:.2f}" if b[period]["cpu"] else "-"
                         for r, b in zip(rows[label], rows[base]))

    for label in programs:
        line = f"  per round, {label}: CPU hidden against the floor {per_round(label, 'floor', 'hidden')}"
        if trip:
            line += f"; CPU shown against {trip} {per_round(label, trip, 'shown')}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
