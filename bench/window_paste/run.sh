#!/usr/bin/env bash
# Paste to chip in the real window: the hooked program (the program with the shell's test
# hooks) under Xvfb shows this build's page with bench/window_paste/driver.js beside it; the
# driver pastes PNG files of 1, 5 and 20 MiB into the Chat images composer, ROUNDS of each (each
# round a different file, as a new paste is), and reports for each paste the time until its
# reference chip shows (the page reads the file and writes the bridge message, the bridge
# carries it, the import command checks and stores it, the page renders the chip) and until
# the chip's picture is decoded (the image-asset scheme's answer and WebKit's decode).
#
#   bench/window_paste/run.sh BUILD_DIR [ROUNDS] [MIB ...]
#
# BUILD_DIR is a build with the tests on (the hooked program is a test program) and the web
# page built, for example RelWithDebInfo without the sanitizers. Everything runs in one
# mktemp folder with its own data folder, home and XDG folders, removed at the end.
set -uo pipefail

build="${1:?usage: run.sh BUILD_DIR [ROUNDS] [MIB ...]}"
rounds="${2:-3}"
shift $(($# >= 2 ? 2 : $#))
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(1 5 20)
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
e2e="$here/../../tests/e2e"
program="$build/desktop/lorq-router-hooked"
dist="$(sed -n 's/^LORQ_WEB_DIST_DIR:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)"

if [ "${LORQ_PASTE_INSIDE_DISPLAY:-}" != 1 ]; then
  [ -x "$program" ] || { echo "no $program: cmake --build $build --target lorq-router-hooked"; exit 1; }
  [ -f "$dist/index.html" ] || { echo "no built page in [$dist]"; exit 1; }
  LORQ_PASTE_INSIDE_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1280x860x24" "$0" "$build" "$rounds" "${sizes[@]}"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/lorq-paste-bench-XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$e2e/driven_page.sh"
page="$work/page"
make_driven_page "$dist" "$page"

# The files: valid PNG images of noise (RGBA, 2048 pixels wide, stored without compression, so
# the file is about its pixels' size), each with a text chunk of its own so that every paste is
# a new asset. A file of 20 MiB is the largest the page imports; its 2048 x 2559 pixels are
# just under the import's limit of 5,242,880.
python3 - "$page" "$rounds" "${sizes[@]}" >"$work/pastes.json" <<'PY'
import json, os, struct, sys, zlib
folder, rounds, sizes = sys.argv[1], int(sys.argv[2]), [int(s) for s in sys.argv[3:]]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
width, row = 2048, 1 + 4 * 2048
pastes = []
for mib in sizes:
    limit = mib * 1048576
    height = (limit - 200) * 65535 // (row * 65540)
    for r in range(rounds):
        raw = b"".join(b"\0" + os.urandom(row - 1) for _ in range(height))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
               + chunk(b"tEXt", b"Comment\0paste %d of %d MiB" % (r, mib))
               + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))
        assert len(png) <= limit, (len(png), limit)
        name = "paste-%d-%d.png" % (mib, r)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(png)
        pastes.append({"name": name, "mib": mib})
print(json.dumps(pastes))
PY
{ printf 'const PASTES = %s;\n' "$(cat "$work/pastes.json")"; cat "$here/driver.js"; } >"$page/e2e-driver.js"

# The machine's load beside the figures: the chip's time is read against it and the bridge alone.
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/home/.config" "$work/state"
mkdir -m 700 "$work/data" "$work/run"
events="$work/events"
env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
  LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data" LORQ_SHELL_TEST_PAGE_DIR="$page" LORQ_SHELL_TEST_EVENTS="$events" \
  "$program" >"$work/program.out" 2>&1 &
pid=$!

steps=""
for _ in $(seq 6000); do
  kill -0 "$pid" 2>/dev/null || break
  steps="$(driver_steps "$events")"
  grep -q '^\(done\|failed\) ' <<<"$steps" && break
  sleep 0.1
done
steps="$(driver_steps "$events")"
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=""

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if ! grep -q '^done ' <<<"$steps"; then
  echo "the driver did not finish: $(printf '%s' "$steps" | grep -v '^pasted ' | tr '\n' ';')"
  tail -n 20 "$work/program.out"
  exit 1
fi
# Each paste's asset file is written by the import command: its time splits the paste into the
# way there (the page's message, the bridge, the command's parse, check and store) and the way
# back (the answer, the chip and its picture).
printf '%s\n' "$steps" | sed -n 's/^\(pasted\|probed\|read\) /\1 /p' | python3 -c '
import hashlib, json, os, statistics, sys
page, data, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
index = json.load(open(os.path.join(data, "image-workbench", "index.json"), encoding="utf-8"))
imported = {a["id"] for a in index.get("assets", []) if a.get("source") == "import"}
rows, missing, probes, reads = {}, 0, {}, {}
lines = [line.split() for line in sys.stdin]
for kind, name, ms in (l for l in lines if l[0] == "probed"):
    probes[name] = int(ms)
for kind, name, ms in (l for l in lines if l[0] == "read"):
    reads[name] = int(ms)
for kind, name, mib, size, shown, decoded, wall in (l for l in lines if l[0] == "pasted"):
    asset = hashlib.sha256(open(os.path.join(page, name), "rb").read()).hexdigest()
    if asset not in imported:
        missing += 1
        continue
    path = os.path.join(data, "image-workbench", "assets", asset + ".png")
    stored = os.stat(path).st_mtime_ns / 1e6 - float(wall)
    rows.setdefault(int(mib), []).append((int(size), int(shown), int(decoded), stored, probes.get(name, -1), reads.get(name, -1)))
def cell(values):
    return "%6d (%s)" % (statistics.median(values), " ".join("%d" % v for v in values))
print("%-7s %9s %6s  %-26s %-26s %-26s %-26s %-26s" % ("image", "file", "pastes", "stored (ms)", "chip shown (ms)",
                                                      "picture decoded (ms)", "bridge alone (ms)", "file read (ms)"))
for mib, got in sorted(rows.items()):
    print("%3d MiB %9d %6d  %-26s %-26s %-26s %-26s %-26s" % (mib, got[0][0], len(got), cell([g[3] for g in got]),
          cell([g[1] for g in got]), cell([g[2] for g in got]), cell([g[4] for g in got]), cell([g[5] for g in got])))
count = sum(len(g) for g in rows.values())
if count != expected or missing:
    print("expected %d pastes, each imported; saw %d imported and %d not in the store" % (expected, count, missing))
    sys.exit(1)
' "$page" "$work/data" "$((rounds * ${#sizes[@]}))"
