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
# COUNT_REQUESTS=N counts instead of timing: the router runs under callgrind and the script
# prints the user-space instructions of its serving thread per forwarded request, over N
# requests at COUNT_CONCURRENCY (4) after WARMUP, by library and by function. A count does not
# move with the machine's load the way a time does. COUNT_OUT=FILE keeps the thread's profile.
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
# The rows take turns within every round, so a machine whose speed drifts during the run
# (other work, a shared host) weighs on every row alike.
ROUNDS="${ROUNDS:-3}"
ROUTER_PROGRAM="${ROUTER_PROGRAM:-lorq-dev}"
COUNT_REQUESTS="${COUNT_REQUESTS:-}"
COUNT_CONCURRENCY="${COUNT_CONCURRENCY:-4}"

bin="$build/bench/router_proxy"
case "$ROUTER_PROGRAM" in
  lorq-dev) router_program=("$build/tools/lorq_dev/lorq-dev" router) router_target=lorq-dev ;;
  host) router_program=("$bin/router_proxy_router") router_target=router_proxy_router ;;
  *) echo "run.sh: ROUTER_PROGRAM is lorq-dev or host" >&2; exit 2 ;;
esac
if [ ! -x "$bin/router_proxy_load" ] || [ ! -x "$bin/router_proxy_events" ] || [ ! -x "$bin/router_proxy_pki" ] ||
  [ ! -x "${router_program[0]}" ]; then
  echo "run.sh: building the benchmark in $build" >&2
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORQ_BUILD_WEB=OFF >/dev/null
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

read -r upstream_port proxy_port proxy_reuse_port < <("$bin/router_proxy_load" --free-ports 3)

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
if getent ahosts localhost | grep -q '^::1 ' && grep -q '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null; then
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
cat >"$tmp/proxy.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $tmp/proxy.pid;
error_log $tmp/proxy-error.log warn;
events { worker_connections 4096; }
http {
  $common_http
  server {
    listen 127.0.0.1:$proxy_port;
$(proxy_location off)
  }
  server {
    listen 127.0.0.1:$proxy_reuse_port;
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
# It stops at the end of its standard input; the FIFO stays open for as long as this
# script runs.
mkfifo "$tmp/router.in"
exec 3<>"$tmp/router.in"
router_cmd=("${router_program[@]}" --listen 127.0.0.1:0 --relay "https://localhost:$upstream_port" --anchor "$pki/root.pem"
  --data-dir "$data")
if [ -n "$COUNT_REQUESTS" ]; then
  command -v valgrind >/dev/null || fail "COUNT_REQUESTS needs valgrind"
  router_cmd=(valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$tmp/callgrind.out"
    "${router_cmd[@]}")
fi
"${router_cmd[@]}" <"$tmp/router.in" >"$tmp/router.out" 2>"$tmp/router.log" 3>&- &
router_pid=$!
pids+=("$router_pid")
for attempt in 1 2 3 4 5 6; do
  wait_for_file "$tmp/router.out" && break
  [ -n "$COUNT_REQUESTS" ] || break
done
[ -s "$tmp/router.out" ] || fail "the router did not start"
router_addr="$(head -n 1 "$tmp/router.out")"

# ---- counting instead of timing ------------------------------------------------------
# callgrind takes a request from callgrind_control only while the program runs, so local
# "/version" answers (a small fraction of a forwarded request) carry each request to it.
callgrind_command() {
  callgrind_control "$@" "$router_pid" >>"$tmp/callgrind-control.log" 2>&1 &
  local control=$!
  while kill -0 "$control" 2>/dev/null; do
    "$bin/router_proxy_load" --url "http://$router_addr/version" --requests 1 --warmup 0 >/dev/null 2>>"$tmp/load.log" || true
  done
  wait "$control" || fail "callgrind_control $* failed"
}
if [ -n "$COUNT_REQUESTS" ]; then
  load=(--concurrency "$COUNT_CONCURRENCY" --keep-alive "$KEEPALIVE")
  "$bin/router_proxy_load" --url "http://$router_addr/small" "${load[@]}" --requests "$WARMUP" --warmup 0 \
    >/dev/null 2>>"$tmp/load.log" || fail "the warm-up failed: $(tail -n 1 "$tmp/load.log")"
  callgrind_command --zero
  "$bin/router_proxy_load" --url "http://$router_addr/small" "${load[@]}" --requests "$COUNT_REQUESTS" --warmup 0 \
    >/dev/null 2>>"$tmp/load.log" || fail "the counted requests failed: $(tail -n 1 "$tmp/load.log")"
  callgrind_command --dump
  # The serving thread is the one that ran the most instructions.
  thread_file="$(for f in "$tmp"/callgrind.out*; do
    echo "$(awk '/^summary:/ {print $2}' "$f") $f"
  done | sort -g | tail -n 1 | cut -d' ' -f2)"
  [ -n "$thread_file" ] || fail "callgrind wrote no profile"
  # COUNT_OUT keeps the serving thread's profile, for callgrind_annotate.
  [ -z "${COUNT_OUT:-}" ] || cp "$thread_file" "$COUNT_OUT"
  echo "router instructions per forwarded request: $COUNT_REQUESTS requests at concurrency $COUNT_CONCURRENCY" \
    "after $WARMUP, client keep-alive $KEEPALIVE, upstream speaks $UPSTREAM_TLS"
  callgrind_annotate --threshold=100 "$thread_file" 2>/dev/null | awk -v n="$COUNT_REQUESTS" '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1; printf "total %d\n", total / n }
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
  exit 0
fi

# ---- the measurements -----------------------------------------------------------------
declare -A url=(
  [direct]="https://localhost:$upstream_port"
  [router]="http://$router_addr"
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
declare -A proxy_process=([router]="$router_pid" [nginx]="$proxy_worker" [nginx_reuse]="$proxy_worker")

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
  line="$("$bin/router_proxy_load" "${args[@]}" "$@" 2>>"$tmp/load.log")" ||
    fail "row ${label[$row]} ($tag) failed: $(tail -n 1 "$tmp/load.log")"
  local field
  for field in $line; do result["$row.$tag.${field%%=*}.$round"]="${field#*=}"; done
  if [ "$tag" = c16 ]; then
    local served=$((REQUESTS_C16 + WARMUP))
    result["$row.c16.up_us.$round"]="$(per_request $(($(cpu_ticks "${upstream_workers[@]}") - up_before)) "$served")"
    [ -n "$proxy" ] && result["$row.c16.proxy_us.$round"]="$(per_request $(($(cpu_ticks $proxy) - proxy_before)) "$served")"
  fi
  return 0
}

for round in $(seq "$ROUNDS"); do
  for tag in c1 c16 ev; do
    case "$tag" in
      c1) path=/small load_args=(--concurrency 1 --requests "$REQUESTS_C1" --warmup "$WARMUP" --keep-alive "$KEEPALIVE") ;;
      c16) path=/small load_args=(--concurrency 16 --requests "$REQUESTS_C16" --warmup "$WARMUP" --keep-alive "$KEEPALIVE") ;;
      ev) path=/events load_args=(--mode events --concurrency 1 --requests "$STREAMS" --warmup 1) ;;
    esac
    for row in "${rows[@]}"; do measure "$row" "$tag" "$round" "${load_args[@]}"; done
  done
done

# Each figure is the median of its rounds.
for key in "${!result[@]}"; do
  [ "${key##*.}" = 1 ] || continue
  base_key="${key%.*}"
  result["$base_key"]="$(for round in $(seq "$ROUNDS"); do echo "${result[$base_key.$round]}"; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
done

router_hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$router_pid/status")"
proxy_worker_hwm=""
if proxy_master="$(cat "$tmp/proxy.pid" 2>/dev/null)"; then
  # The master's one worker (reading every /proc/*/status instead fails now and then when a
  # process ends during the scan, and the reference figure was left out).
  worker="$(pgrep -P "$proxy_master" 2>/dev/null | head -n 1 || true)"
  [ -n "$worker" ] && proxy_worker_hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$worker/status" 2>/dev/null || true)"
fi

# ---- the report -----------------------------------------------------------------------
# A figure, or "-" for a row that was not run.
get() { echo "${result[$1]:--}"; }
us_to_ms() { awk -v v="$(get "$1")" 'BEGIN { if (v == "-") print "-"; else printf "%.3f", v / 1000 }'; }
ratio() {
  awk -v a="$(get "$1")" -v b="$(get "$2")" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else printf "n/a" }'
}

echo "router proxy benchmark: $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, client keep-alive $KEEPALIVE, upstream speaks $UPSTREAM_TLS, reference offers $REFERENCE_TLS"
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
echo "ratios: latency above 1 and req/s below 1 mean the router is slower"
printf '%-18s %9s %9s %10s   %9s %9s %10s   %9s %9s\n' "" "c1 p50" "c1 p99" "c1 req/s" "c16 p50" "c16 p99" "c16 req/s" "ev p50" \
  "ev p99"
for ref in nginx nginx_reuse direct; do
  printf '%-18s %9s %9s %10s   %9s %9s %10s   %9s %9s\n' "router/$ref" \
    "$(ratio router.c1.median_us "$ref.c1.median_us")" "$(ratio router.c1.p99_us "$ref.c1.p99_us")" \
    "$(ratio router.c1.rps "$ref.c1.rps")" "$(ratio router.c16.median_us "$ref.c16.median_us")" \
    "$(ratio router.c16.p99_us "$ref.c16.p99_us")" "$(ratio router.c16.rps "$ref.c16.rps")" \
    "$(ratio router.ev.median_us "$ref.ev.median_us")" "$(ratio router.ev.p99_us "$ref.ev.p99_us")"
done
echo "CPU per c16 request, router/nginx_reuse: upstream $(ratio router.c16.up_us nginx_reuse.c16.up_us), proxy $(ratio router.c16.proxy_us nginx_reuse.c16.proxy_us)"

# A clean stop of the router: the end of its input.
exec 3>&-
for i in $(seq 50); do
  kill -0 "$router_pid" 2>/dev/null || break
  sleep 0.1
done
