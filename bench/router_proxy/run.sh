#!/usr/bin/env bash
# The router proxy benchmark: our router beside nginx on loopback, against one upstream that
# requires client certificates. See bench/README.md for what each row means.
#
#   bench/router_proxy/run.sh [BUILD_DIR]
#
# BUILD_DIR (default build/bench) is configured and built here when the bench's programs are
# missing. Tunables, from the environment: REQUESTS_C1, REQUESTS_C16, WARMUP, STREAMS,
# EVENTS, EVENT_INTERVAL_MS, KEEPALIVE (on|off, the client's connections), ROWS (a subset of
# "direct router nginx nginx_reuse"), REFERENCE_TLS (the protocol versions the reference nginx
# offers the upstream), UPSTREAM_TLS (the versions the upstream speaks), ROUNDS (how many times every measurement runs; each figure printed is
# the median of its rounds).
#
# ROUTER_PROGRAM is the router's program: lorq-dev (the default, `lorq-dev router`) or host
# (router_proxy_router, the same source and start in a program without lorq-dev's desktop
# libraries, built in a fraction of the time; its resident memory is its own).
#
# After the timings, every run counts, over COUNT_REQUESTS (2000) requests to /small at
# COUNT_CONCURRENCY (4) after WARMUP: the user-space instructions per forwarded request of the
# router's serving thread and of nginx with reuse run as one process, each under callgrind,
# and the system calls per request of the router's process and of the reference nginx's
# worker, each under strace -c. COUNTS=off leaves the counts out; COUNT_ONLY=on leaves the
# timings out and prints the instructions by library and by function. A count does not move
# with the machine's load the way a time does. COUNT_OUT=FILE keeps the router thread's
# profile.
#
# A build configured here records when each request reached each stage of its way
# (LORQ_STAGE_TIMES): the c1 and c16 figures then include those stages' medians beside nginx's own
# $upstream_connect_time, $upstream_header_time, $upstream_response_time and $request_time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build/bench}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

REQUESTS_C1="${REQUESTS_C1:-2000}"
REQUESTS_C16="${REQUESTS_C16:-10000}"
WARMUP="${WARMUP:-200}"
STREAMS="${STREAMS:-3}"
EVENTS="${EVENTS:-200}"
EVENT_INTERVAL_MS="${EVENT_INTERVAL_MS:-10}"
KEEPALIVE="${KEEPALIVE:-on}"
ROWS="${ROWS:-direct router nginx nginx_reuse}"
# The router offers TLS 1.2 and 1.3; nginx 1.22 offers an upstream no more than TLS 1.2 unless
# told, and a client that offers 1.3 makes a key share for every handshake.
REFERENCE_TLS="${REFERENCE_TLS:-TLSv1.2 TLSv1.3}"
# The upstream speaks TLS 1.2 and 1.3, as relays do; "TLSv1.2" gives the upstream of nginx
# 1.22's default, which speaks 1.2 at most.
UPSTREAM_TLS="${UPSTREAM_TLS:-TLSv1.2 TLSv1.3}"
# The rows take turns within every round, each round starting at the next row, so a machine
# whose speed drifts during the run (other work, a shared host) weighs on every row alike.
ROUNDS="${ROUNDS:-3}"
ROUTER_PROGRAM="${ROUTER_PROGRAM:-lorq-dev}"
COUNT_REQUESTS="${COUNT_REQUESTS:-2000}"
COUNT_CONCURRENCY="${COUNT_CONCURRENCY:-4}"
COUNTS="${COUNTS:-on}"
COUNT_ONLY="${COUNT_ONLY:-off}"
[ "$COUNT_ONLY" = on ] && COUNTS=on

bin="$build/bench/router_proxy"
case "$ROUTER_PROGRAM" in
  lorq-dev) router_program=("$build/tools/lorq_dev/lorq-dev" router) router_target=lorq-dev ;;
  host) router_program=("$bin/router_proxy_router") router_target=router_proxy_router ;;
  *) echo "run.sh: ROUTER_PROGRAM is lorq-dev or host" >&2; exit 2 ;;
esac
if [ ! -x "$bin/router_proxy_load" ] || [ ! -x "$bin/router_proxy_events" ] || [ ! -x "$bin/router_proxy_pki" ] ||
  [ ! -x "${router_program[0]}" ]; then
  echo "run.sh: building the benchmark in $build" >&2
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORQ_BUILD_WEB=OFF -DLORQ_STAGE_TIMES=ON \
      >/dev/null
  cmake --build "$build" --target router_proxy_load router_proxy_events router_proxy_pki "$router_target" \
    -j "${JOBS:-3}" >/dev/null
fi
nginx_bin="$(command -v nginx || true)"
[ -n "$nginx_bin" ] || nginx_bin=/usr/sbin/nginx
[ -x "$nginx_bin" ] || { echo "run.sh: nginx is missing; run make deps" >&2; exit 1; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/router-proxy-bench.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "run.sh: $*" >&2
  for log in "$tmp"/*.log; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# Waits up to 10 s for a file to be non-empty.
wait_for_file() {
  local i
  for i in $(seq 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to 10 s until something accepts on 127.0.0.1:PORT.
wait_for_port() {
  local i
  for i in $(seq 100); do
    (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---- key material and the device identity --------------------------------------------
pki="$tmp/pki"
data="$tmp/data"
mkdir -m 700 "$data"
"$bin/router_proxy_pki" "$pki" "$data" || fail "cannot make the key material"

read -r upstream_port proxy_port proxy_reuse_port count_port < <("$bin/router_proxy_load" --free-ports 4)

# ---- the upstream: nginx with client certificates, the event stream behind it --------
"$bin/router_proxy_events" --port-file "$tmp/events.port" --events "$EVENTS" --interval-ms "$EVENT_INTERVAL_MS" \
  >"$tmp/events.log" 2>&1 &
pids+=($!)
wait_for_file "$tmp/events.port" || fail "the event source did not start"
events_port="$(cat "$tmp/events.port")"

# As root the workers would drop to "nobody" and lose the temporary folder.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
# Where "localhost" also resolves to ::1, the upstream answers there too, so no client
# loses time on a refused address first.
v6_listen=""
if getent ahosts localhost | grep '^::1 ' >/dev/null && grep -q '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null; then
  v6_listen="listen [::1]:$upstream_port ssl;"
fi

common_http="
  access_log off;
  client_body_temp_path $tmp/nginx-temp/body;
  proxy_temp_path $tmp/nginx-temp/proxy;
  fastcgi_temp_path $tmp/nginx-temp/fastcgi;
  uwsgi_temp_path $tmp/nginx-temp/uwsgi;
  scgi_temp_path $tmp/nginx-temp/scgi;
  keepalive_requests 1000000;
"
mkdir -p "$tmp/nginx-temp"

cat >"$tmp/upstream.conf" <<EOF
$user_line
daemon off;
worker_processes 2;
pid $tmp/upstream.pid;
error_log $tmp/upstream-error.log warn;
events { worker_connections 4096; }
http {
  $common_http
  server {
    listen 127.0.0.1:$upstream_port ssl;
    $v6_listen
    server_name localhost;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server-key.pem;
    ssl_protocols $UPSTREAM_TLS;
    ssl_client_certificate $pki/root.pem;
    ssl_verify_client on;
    ssl_verify_depth 2;
    location = /small {
      default_type application/json;
      return 200 '{"id":"msg_bench","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}]}';
    }
    location = /events {
      proxy_pass http://127.0.0.1:$events_port;
      proxy_http_version 1.1;
      proxy_buffering off;
    }
  }
}
EOF

# The reference proxy, set up as our router works: plain HTTP from the client, a new TLS
# connection with the device certificate for every request, nothing buffered. One worker,
# as our router serves every connection on one thread.
proxy_location() {
  cat <<EOF
    location / {
      proxy_pass https://127.0.0.1:$upstream_port;
      proxy_http_version 1.1;
      proxy_set_header Host localhost:$upstream_port;
      proxy_ssl_certificate $pki/device.pem;
      proxy_ssl_certificate_key $pki/device-key.pem;
      proxy_ssl_trusted_certificate $pki/root.pem;
      proxy_ssl_verify on;
      proxy_ssl_verify_depth 2;
      proxy_ssl_server_name on;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse $1;
      proxy_ssl_protocols $REFERENCE_TLS;
      proxy_buffering off;
      proxy_request_buffering off;
    }
EOF
}
# Its own times of every request, beside the router's stages: when the line was written,
# the whole request, the upstream's connect (TCP and TLS), answer head and answer.
stages_format="log_format stages '\$msec \$request_time \$upstream_connect_time \$upstream_header_time \$upstream_response_time';"
cat >"$tmp/proxy.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $tmp/proxy.pid;
error_log $tmp/proxy-error.log warn;
events { worker_connections 4096; }
http {
  $common_http
  $stages_format
  server {
    listen 127.0.0.1:$proxy_port;
    access_log $tmp/nginx.access stages buffer=64k flush=1s;
$(proxy_location off)
  }
  server {
    listen 127.0.0.1:$proxy_reuse_port;
    access_log $tmp/nginx_reuse.access stages buffer=64k flush=1s;
$(proxy_location on)
  }
}
EOF
# The reference with reuse as one process, for callgrind; /nop carries callgrind_control's
# requests to it.
cat >"$tmp/count.conf" <<EOF
$user_line
daemon off;
master_process off;
worker_processes 1;
pid $tmp/count.pid;
error_log $tmp/count-error.log warn;
events { worker_connections 4096; }
http {
  $common_http
  server {
    listen 127.0.0.1:$count_port;
    location = /nop { return 204; }
$(proxy_location on)
  }
}
EOF

for name in upstream proxy; do
  "$nginx_bin" -t -q -p "$tmp" -e "$tmp/$name-error.log" -c "$tmp/$name.conf" >"$tmp/$name-check.log" 2>&1 ||
    fail "nginx refuses $name.conf"
  "$nginx_bin" -p "$tmp" -e "$tmp/$name-error.log" -c "$tmp/$name.conf" >"$tmp/$name.log" 2>&1 &
  pids+=($!)
done
wait_for_port "$upstream_port" || fail "the upstream nginx did not start"
wait_for_port "$proxy_port" || fail "the reference nginx did not start"
wait_for_port "$proxy_reuse_port" || fail "the reference nginx did not start"

# ---- our router -----------------------------------------------------------------------
# Starts a router on a free port with the given command prefix (valgrind, or nothing); it
# stops at the end of its standard input, a FIFO held open on descriptor FD until then.
# Sets router_pid and router_addr.
start_router() {
  local name="$1" fd="$2"
  shift 2
  mkfifo "$tmp/$name.in"
  eval "exec $fd<>\"\$tmp/\$name.in\""
  "$@" "${router_program[@]}" --listen 127.0.0.1:0 --relay "https://localhost:$upstream_port" --anchor "$pki/root.pem" \
    --data-dir "$data" <"$tmp/$name.in" >"$tmp/$name.out" 2>"$tmp/$name.log" 3>&- 4>&- &
  router_pid=$!
  pids+=("$router_pid")
  local attempt
  for attempt in 1 2 3 4 5 6; do
    wait_for_file "$tmp/$name.out" && break
    [ "$#" -gt 0 ] || break
  done
  [ -s "$tmp/$name.out" ] || fail "the router ($name) did not start"
  router_addr="$(head -n 1 "$tmp/$name.out")"
}
# Closes the router's input and waits up to 5 s for its end.
stop_router() {
  local pid="$1" fd="$2" i
  eval "exec $fd>&-"
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

stage_file="$tmp/stages.txt"
LORQ_STAGE_TIMES_FILE="$stage_file" start_router router 3 env
timed_router_pid="$router_pid"
timed_router_addr="$router_addr"

# ---- counting --------------------------------------------------------------------------
# callgrind takes a request from callgrind_control only while the program runs, so small
# requests (a small fraction of a forwarded one) to NOP_URL carry each request to it.
callgrind_command() {
  local pid="$1" nop_url="$2"
  shift 2
  callgrind_control "$@" "$pid" >>"$tmp/callgrind-control.log" 2>&1 &
  local control=$!
  while kill -0 "$control" 2>/dev/null; do
    "$bin/router_proxy_load" --url "$nop_url" --requests 1 --warmup 0 >/dev/null 2>>"$tmp/load.log" || true
  done
  wait "$control" || fail "callgrind_control $* failed"
}
count_load() {
  "$bin/router_proxy_load" --url "$1" --concurrency "$COUNT_CONCURRENCY" --keep-alive "$KEEPALIVE" --requests "$2" \
    --warmup 0 >/dev/null 2>>"$tmp/load.log" || fail "the counted requests to $1 failed: $(tail -n 1 "$tmp/load.log")"
}
# The profile of the thread of a callgrind run (files PREFIX*) that ran the most instructions.
busiest_thread() {
  for f in "$1"*; do
    echo "$(awk '/^summary:/ {print $2}' "$f") $f"
  done | sort -g | tail -n 1 | cut -d' ' -f2
}
# Instructions per request of a profile over COUNT_REQUESTS requests.
per_request_total() {
  callgrind_annotate --threshold=100 "$1" 2>/dev/null |
    awk -v n="$COUNT_REQUESTS" '/PROGRAM TOTALS/ && !done { gsub(",", "", $1); printf "%d\n", $1 / n; done = 1 }'
}
# The instructions by library and the functions with the largest own counts.
breakdown() {
  callgrind_annotate --threshold=100 "$1" 2>/dev/null | awk -v n="$COUNT_REQUESTS" '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    /\[.*\]$/ {
      ir = $1; gsub(",", "", ir); if (ir !~ /^[0-9]+$/) next
      # The thread'"'"'s outer frames, on its stack when the counts were zeroed, carry the total.
      if (ir + 0 >= total + 0) next
      # Coroutine bodies and clones ("[clone .actor]") are code of the program itself.
      object = $NF; if (object !~ /\//) object = "(program: clones)"
      gsub(/^\[|\]$/, "", object); sub(/.*\//, "", object); sub(/\.so.*/, "", object)
      by_object[object] += ir
      if (shown < 25) { fn = $0; sub(/^ *[0-9,]+ +(\([^)]*\) +)?/, "", fn); sub(/ \[.*$/, "", fn); top[++shown] = sprintf("%9d  %s", ir / n, substr(fn, 1, 150)) }
    }
    END {
      for (object in by_object) printf "  %-24s %9d\n", object, by_object[object] / n | "sort -k2 -nr"
      close("sort -k2 -nr")
      print "top functions (self):"
      for (i = 1; i <= shown; ++i) print top[i]
    }'
}
# System calls of process PID (all its threads) over COUNT_REQUESTS requests to URL: sets
# calls_total, calls_failed and calls_detail (the most frequent, per request).
count_syscalls() {
  local pid="$1" url="$2" out="$tmp/strace-$1.txt" tracer i
  strace -c -f -q -p "$pid" -o "$out" 2>>"$tmp/strace.log" &
  tracer=$!
  # strace attaches before it reports anything; its first traced call shows it has.
  sleep 1
  count_load "$url" "$COUNT_REQUESTS"
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  # Columns: % time, seconds, usecs/call, calls, errors (blank when none), name.
  read -r calls_total calls_failed < <(awk '$NF == "total" { print $4, (NF == 6 ? $5 : 0) }' "$out")
  [ -n "${calls_total:-}" ] || fail "strace counted nothing for process $pid"
  calls_detail="$(awk -v n="$COUNT_REQUESTS" '
    $1 ~ /^[0-9.]+$/ && $NF != "total" {
      calls = $4; errors = (NF == 6) ? $5 : 0
      printf "%s %.2f%s\n", $NF, calls / n, (errors > 0 ? sprintf(" (%.2f failed)", errors / n) : "")
    }' "$out" | sort -k2 -gr | awk 'NR <= 8' | paste -sd, - | sed 's/,/, /g')"
}

if [ "$COUNTS" = on ]; then
  command -v valgrind >/dev/null || fail "the counts need valgrind (make deps)"
  command -v strace >/dev/null || fail "the counts need strace (make deps)"
fi
# ---- the measurements -----------------------------------------------------------------
declare -A url=(
  [direct]="https://localhost:$upstream_port"
  [router]="http://$timed_router_addr"
  [nginx]="http://127.0.0.1:$proxy_port"
  [nginx_reuse]="http://127.0.0.1:$proxy_reuse_port"
)
read -r -a rows <<<"$ROWS"
declare -A label=(
  [direct]="(a) direct mTLS"
  [router]="(b) lorq router"
  [nginx]="(c) nginx, no reuse"
  [nginx_reuse]="(d) nginx, reuse"
)
declare -A result

# CPU time, in clock ticks (user and system), of the given processes. Times move with the
# machine's wake-up latency from run to run; what each request costs the two processes that
# do its TLS work does not, so the c16 measurement also reports that.
clock_tick="$(getconf CLK_TCK)"
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    # The fields after the command's name: utime and stime are the 12th and 13th.
    fields="$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null)" || continue
    total=$((total + $(echo "$fields" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}
# Microseconds per request of TICKS clock ticks spread over COUNT requests.
per_request() { awk -v t="$1" -v hz="$clock_tick" -v n="$2" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }'; }
# The workers may still be starting when the masters' ports answer.
for attempt in $(seq 50); do
  upstream_workers=($(pgrep -P "$(cat "$tmp/upstream.pid" 2>/dev/null)" 2>/dev/null || true))
  proxy_worker="$(pgrep -P "$(cat "$tmp/proxy.pid" 2>/dev/null)" 2>/dev/null | head -n 1 || true)"
  [ "${#upstream_workers[@]}" -eq 2 ] && [ -n "$proxy_worker" ] && break
  sleep 0.1
done
declare -A proxy_process=([router]="$timed_router_pid" [nginx]="$proxy_worker" [nginx_reuse]="$proxy_worker")

# Runs the load client for one row; the figures land in result[ROW.TAG.KEY.ROUND]; at c16
# also the CPU per request of the upstream's workers (up_us) and of the row's proxy (proxy_us).
measure() {
  local row="$1" tag="$2" round="$3"
  shift 3
  local args=(--url "${url[$row]}${path}")
  if [ "$row" = direct ]; then
    args+=(--ca "$pki/root.pem" --cert "$pki/device.pem" --key "$pki/device-key.pem")
  fi
  local line proxy="${proxy_process[$row]:-}" up_before proxy_before
  up_before="$(cpu_ticks "${upstream_workers[@]}")"
  proxy_before="$(cpu_ticks $proxy)"
  local started
  started="$(date +%s%N)"
  line="$("$bin/router_proxy_load" "${args[@]}" "$@" 2>>"$tmp/load.log")" ||
    fail "row ${label[$row]} ($tag) failed: $(tail -n 1 "$tmp/load.log")"
  # When the row's c1 and c16 requests ran, to pick their stage times.
  case "$tag" in c1 | c16) echo "$started $(date +%s%N)" >>"$tmp/windows-$row-$tag.txt" ;; esac
  local field
  for field in $line; do result["$row.$tag.${field%%=*}.$round"]="${field#*=}"; done
  if [ "$tag" = c16 ]; then
    local served=$((REQUESTS_C16 + WARMUP))
    result["$row.c16.up_us.$round"]="$(per_request $(($(cpu_ticks "${upstream_workers[@]}") - up_before)) "$served")"
    [ -n "$proxy" ] && result["$row.c16.proxy_us.$round"]="$(per_request $(($(cpu_ticks $proxy) - proxy_before)) "$served")"
  fi
  return 0
}

timed_rounds=$ROUNDS
[ "$COUNT_ONLY" = on ] && timed_rounds=0
for round in $(seq "$timed_rounds"); do
  for tag in c1 c16 ev; do
    case "$tag" in
      c1) path=/small load_args=(--concurrency 1 --requests "$REQUESTS_C1" --warmup "$WARMUP" --keep-alive "$KEEPALIVE") ;;
      c16) path=/small load_args=(--concurrency 16 --requests "$REQUESTS_C16" --warmup "$WARMUP" --keep-alive "$KEEPALIVE") ;;
      ev) path=/events load_args=(--mode events --concurrency 1 --requests "$STREAMS" --warmup 1) ;;
    esac
    # Each round starts at the next row: the first measurement of a phase runs slower than the
    # rest (at c1 by up to a fifth), and a fixed order would charge that to one row alone.
    for i in "${!rows[@]}"; do
      row="${rows[$(((i + round - 1) % ${#rows[@]}))]}"
      measure "$row" "$tag" "$round" "${load_args[@]}"
    done
  done
done

# Each figure is the median of its rounds.
for key in "${!result[@]}"; do
  [ "${key##*.}" = 1 ] || continue
  base_key="${key%.*}"
  result["$base_key"]="$(for round in $(seq "$ROUNDS"); do echo "${result[$base_key.$round]}"; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
done

router_hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$timed_router_pid/status")"
proxy_worker_hwm=""
[ -z "$proxy_worker" ] || proxy_worker_hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$proxy_worker/status" 2>/dev/null || true)"

# ---- the counts ------------------------------------------------------------------------
declare -A count
if [ "$COUNTS" = on ]; then
  # System calls: the router's whole process, and the reference's worker.
  count_syscalls "$timed_router_pid" "http://$timed_router_addr/small"
  count[router.calls]="$calls_total" count[router.failed]="$calls_failed" count[router.detail]="$calls_detail"
  count_syscalls "$proxy_worker" "http://127.0.0.1:$proxy_reuse_port/small"
  count[nginx.calls]="$calls_total" count[nginx.failed]="$calls_failed" count[nginx.detail]="$calls_detail"
fi

# The timed router's end writes its stage times.
stop_router "$timed_router_pid" 3

if [ "$COUNTS" = on ]; then
  # Instructions: the router's serving thread, then nginx with reuse as one process.
  start_router counted 4 valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$tmp/router.callgrind"
  counted_pid="$router_pid"
  count_load "http://$router_addr/small" "$WARMUP"
  callgrind_command "$counted_pid" "http://$router_addr/version" --zero
  count_load "http://$router_addr/small" "$COUNT_REQUESTS"
  callgrind_command "$counted_pid" "http://$router_addr/version" --dump
  router_profile="$(busiest_thread "$tmp/router.callgrind")"
  [ -n "$router_profile" ] || fail "callgrind wrote no profile of the router"
  [ -z "${COUNT_OUT:-}" ] || cp "$router_profile" "$COUNT_OUT"
  count[router.instructions]="$(per_request_total "$router_profile")"
  stop_router "$counted_pid" 4

  valgrind --tool=callgrind --callgrind-out-file="$tmp/nginx.callgrind" "$nginx_bin" -p "$tmp" -e "$tmp/count-error.log" \
    -c "$tmp/count.conf" >"$tmp/count.log" 2>&1 &
  nginx_counted=$!
  pids+=("$nginx_counted")
  for attempt in 1 2 3 4 5 6; do wait_for_port "$count_port" && break; done
  count_load "http://127.0.0.1:$count_port/small" "$WARMUP"
  callgrind_command "$nginx_counted" "http://127.0.0.1:$count_port/nop" --zero
  count_load "http://127.0.0.1:$count_port/small" "$COUNT_REQUESTS"
  callgrind_command "$nginx_counted" "http://127.0.0.1:$count_port/nop" --dump
  nginx_profile="$(busiest_thread "$tmp/nginx.callgrind")"
  [ -n "$nginx_profile" ] || fail "callgrind wrote no profile of nginx"
  count[nginx.instructions]="$(per_request_total "$nginx_profile")"
  kill "$nginx_counted" 2>/dev/null || true
fi

# ---- where a c1 and a c16 request's time goes ----------------------------------------------
# Lines "name value" (ms), one per request and interval, to "name median mean" by name.
medians() {
  sort -k1,1 -k2,2g | awk '
    function flush() { if (n) printf "%s %.3f %.3f\n", key, (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2), sum / n }
    $1 != key { flush(); key = $1; n = 0; sum = 0 }
    { v[++n] = $2; sum += $2 }
    END { flush() }'
}
declare -A stage
for tag in c1 c16; do
  # The router's requests whose head was read within its measurements of this concurrency.
  if [ -s "$stage_file" ] && [ -s "$tmp/windows-router-$tag.txt" ]; then
    while read -r name median mean; do stage["router.$tag.$name"]="$median"; done < <(
      awk 'NR == FNR { lo[++w] = $1; hi[w] = $2; next }
        {
          keep = 0
          for (i = 1; i <= w; ++i) if ($2 >= lo[i] && $2 <= hi[i]) keep = 1
          if (!keep) next
          if ($1 > 0) print "accept_head", ($2 - $1) / 1e6
          if ($3 > 0) print "head_connect", ($3 - $2) / 1e6
          if ($4 > 0) print "tcp", ($4 - $3) / 1e6
          if ($5 > 0) print "handshake", ($5 - $3) / 1e6
          if ($6 > 0) print "written", ($6 - $3) / 1e6
          if ($7 > 0) print "answer_head", ($7 - $3) / 1e6
          if ($3 > 0) print "last_byte", ($8 - $3) / 1e6
          print "request", ($8 - $2) / 1e6
        }' "$tmp/windows-router-$tag.txt" "$stage_file" | medians)
  fi
  # nginx's own times (seconds, in whole milliseconds) of the lines written within its rows'
  # measurements; beside each median its mean, which the rounding hides less.
  for row in nginx nginx_reuse; do
    [ -s "$tmp/$row.access" ] && [ -s "$tmp/windows-$row-$tag.txt" ] || continue
    while read -r name median mean; do stage["$row.$tag.$name"]="$median/$mean"; done < <(
      awk 'NR == FNR { lo[++w] = $1 / 1e6; hi[w] = $2 / 1e6 + 1; next }
        {
          at = $1 * 1000; keep = 0
          for (i = 1; i <= w; ++i) if (at >= lo[i] && at <= hi[i]) keep = 1
          if (!keep) next
          print "request", $2 * 1000
          if ($3 != "-") print "handshake", $3 * 1000
          if ($4 != "-") print "answer_head", $4 * 1000
          if ($5 != "-") print "last_byte", $5 * 1000
        }' "$tmp/windows-$row-$tag.txt" "$tmp/$row.access" | medians)
  done
done

# ---- the report -----------------------------------------------------------------------
# A figure, or "-" for a row that was not run.
get() { echo "${result[$1]:--}"; }
us_to_ms() { awk -v v="$(get "$1")" 'BEGIN { if (v == "-") print "-"; else printf "%.3f", v / 1000 }'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "" && a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
ratio() { ratio_of "$(get "$1")" "$(get "$2")"; }

echo "router proxy benchmark: $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), client keep-alive $KEEPALIVE, upstream speaks $UPSTREAM_TLS, reference offers $REFERENCE_TLS"
if [ "$timed_rounds" -gt 0 ]; then
  echo "every figure the median of $ROUNDS rounds, the rows taking turns in each"
  echo "small requests: c=1 x $REQUESTS_C1, c=16 x $REQUESTS_C16 (after $WARMUP warm-up); latency in ms"
  printf '%-22s %9s %9s %10s   %9s %9s %10s\n' row "c1 p50" "c1 p99" "c1 req/s" "c16 p50" "c16 p99" "c16 req/s"
  for row in "${rows[@]}"; do
    printf '%-22s %9s %9s %10s   %9s %9s %10s\n' "${label[$row]}" \
      "$(us_to_ms "$row.c1.median_us")" "$(us_to_ms "$row.c1.p99_us")" "$(get "$row.c1.rps")" \
      "$(us_to_ms "$row.c16.median_us")" "$(us_to_ms "$row.c16.p99_us")" "$(get "$row.c16.rps")"
  done
  echo
  echo "event stream: $STREAMS streams x $EVENTS events, ${EVENT_INTERVAL_MS} ms apart; delay from the upstream's write to the client's read, in ms"
  printf '%-22s %9s %9s %9s %8s\n' row p50 p99 max events
  for row in "${rows[@]}"; do
    printf '%-22s %9s %9s %9s %8s\n' "${label[$row]}" "$(us_to_ms "$row.ev.median_us")" \
      "$(us_to_ms "$row.ev.p99_us")" "$(us_to_ms "$row.ev.max_us")" "$(get "$row.ev.events")"
  done
  echo
  echo "CPU per c16 request (user and system), in µs: the upstream's two workers, and the proxy's process"
  printf '%-22s %9s %9s\n' row upstream proxy
  for row in "${rows[@]}"; do
    printf '%-22s %9s %9s\n' "${label[$row]}" "$(get "$row.c16.up_us")" "$(get "$row.c16.proxy_us")"
  done
  echo
  rss_ratio=""
  [ -n "$proxy_worker_hwm" ] && rss_ratio="$(awk -v a="$router_hwm" -v b="$proxy_worker_hwm" 'BEGIN { printf "%.2f", a / b }')"
  echo "router peak RSS (VmHWM): ${router_hwm} kB${proxy_worker_hwm:+; reference nginx worker: ${proxy_worker_hwm} kB (router/nginx $rss_ratio)}"
  echo
  for tag in c1 c16; do
    [ -n "${stage[router.$tag.request]:-}${stage[nginx_reuse.$tag.request]:-}" ] || continue
    echo "where a $tag request's time goes, in ms: the router's medians; nginx's own log, median/mean (whole ms)"
    printf '%-44s %10s %13s %13s\n' "" router "nginx" "nginx_reuse"
    stage_line() {
      printf '%-44s %10s %13s %13s\n' "$1" "${stage[router.$tag.$2]:--}" "${stage[nginx.$tag.$2]:--}" \
        "${stage[nginx_reuse.$tag.$2]:--}"
    }
    stage_line "accepted -> head read (first of a connection)" accept_head
    stage_line "head read -> connect started" head_connect
    stage_line "connect started -> TCP connected" tcp
    stage_line "connect started -> handshake done" handshake
    echo "  (nginx: \$upstream_connect_time)"
    stage_line "connect started -> request written" written
    stage_line "connect started -> answer head" answer_head
    echo "  (nginx: \$upstream_header_time)"
    stage_line "connect started -> last byte" last_byte
    echo "  (nginx: \$upstream_response_time)"
    stage_line "head read -> last byte" request
    echo "  (nginx: \$request_time, from the request's first byte)"
    # The client's median less the proxy's own: the time a request spends outside the proxy's
    # view (the client, the kernel's queues before the head is read, the answer on its way).
    outside() {
      local own="${stage[$1.$tag.request]:-}"
      own="${own%%/*}"
      awk -v c="$(get "$1.$tag.median_us")" -v o="$own" 'BEGIN { if (c == "-" || o == "") print "-"; else printf "%.3f", c / 1000 - o }'
    }
    printf '%-44s %10s %13s %13s\n' "client's p50 less head read -> last byte" "$(outside router)" "$(outside nginx)" \
      "$(outside nginx_reuse)"
    echo
  done
  echo "ratios: latency above 1 and req/s below 1 mean the router is slower"
  printf '%-18s %9s %9s %10s   %9s %9s %10s   %9s %9s\n' "" "c1 p50" "c1 p99" "c1 req/s" "c16 p50" "c16 p99" "c16 req/s" \
    "ev p50" "ev p99"
  for ref in nginx nginx_reuse direct; do
    printf '%-18s %9s %9s %10s   %9s %9s %10s   %9s %9s\n' "router/$ref" \
      "$(ratio router.c1.median_us "$ref.c1.median_us")" "$(ratio router.c1.p99_us "$ref.c1.p99_us")" \
      "$(ratio router.c1.rps "$ref.c1.rps")" "$(ratio router.c16.median_us "$ref.c16.median_us")" \
      "$(ratio router.c16.p99_us "$ref.c16.p99_us")" "$(ratio router.c16.rps "$ref.c16.rps")" \
      "$(ratio router.ev.median_us "$ref.ev.median_us")" "$(ratio router.ev.p99_us "$ref.ev.p99_us")"
  done
  echo "CPU per c16 request, router/nginx_reuse: upstream $(ratio router.c16.up_us nginx_reuse.c16.up_us), proxy $(ratio router.c16.proxy_us nginx_reuse.c16.proxy_us)"
fi

if [ "$COUNTS" = on ]; then
  [ "$timed_rounds" -gt 0 ] && echo
  echo "per forwarded request, $COUNT_REQUESTS requests at concurrency $COUNT_CONCURRENCY after $WARMUP, client keep-alive $KEEPALIVE:"
  echo "user-space instructions (callgrind: the router's serving thread; nginx with reuse as one process),"
  echo "system calls (strace -c: the router's process; the reference nginx's worker)"
  per_req() { awk -v a="$1" -v n="$COUNT_REQUESTS" 'BEGIN { printf "%.2f", a / n }'; }
  router_calls="$(per_req "${count[router.calls]}")" nginx_calls="$(per_req "${count[nginx.calls]}")"
  printf '%-14s %14s %14s %8s\n' "" router nginx ratio
  printf '%-14s %14s %14s %8s\n' instructions "${count[router.instructions]}" "${count[nginx.instructions]}" \
    "$(ratio_of "${count[router.instructions]}" "${count[nginx.instructions]}")"
  printf '%-14s %14s %14s %8s\n' "system calls" "$router_calls" "$nginx_calls" "$(ratio_of "$router_calls" "$nginx_calls")"
  printf '%-14s %14s %14s\n' "  failed" "$(per_req "${count[router.failed]}")" "$(per_req "${count[nginx.failed]}")"
  echo "router's calls: ${count[router.detail]}"
  echo "nginx's calls:  ${count[nginx.detail]}"
  if [ "$COUNT_ONLY" = on ]; then
    echo
    echo "router instructions by library:"
    breakdown "$router_profile"
    echo
    echo "nginx instructions by library:"
    breakdown "$nginx_profile"
  fi
fi
