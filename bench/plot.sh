#!/usr/bin/env bash
# Draws the charts of the benchmark's JSON: delivery time against fault_pct, and the scaling
# of lines per second with the room's size and the lines' size (hub and best raw mode):
#
#   bash bench/plot.sh [bench/results/bench.json [bench/results/delivery.png
#                       [bench/results/scaling.png]]]
#
# Installs gnuplot (the package without X) with apt-get when it is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
json="${1:-$here/results/bench.json}"
png="${2:-$here/results/delivery.png}"
scaling_png="${3:-$here/results/scaling.png}"

if [ ! -f "$json" ]; then
  echo "plot.sh: no figures at $json (run vostrel_bench --json $json first)" >&2
  exit 1
fi
if ! command -v gnuplot >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q gnuplot-nox
fi

# The benchmark writes one delivery row per line:
#   {"fault_pct": 10, "max_delay_ms": 20, "lines": 200, "mean_ms": 12.3, "p99_ms": 45.6, ...}
data="$(mktemp)"
by_clients="$(mktemp)"
by_bytes="$(mktemp)"
trap 'rm -f "$data" "$by_clients" "$by_bytes"' EXIT
grep '"fault_pct"' "$json" | sed -E \
  's/.*"fault_pct": ([0-9]+).*"mean_ms": ([0-9.]+).*"p99_ms": ([0-9.]+).*"max_ms": ([0-9.]+).*/\1 \2 \3 \4/' \
  >"$data"
if [ ! -s "$data" ]; then
  echo "plot.sh: no delivery rows in $json" >&2
  exit 1
fi
machine="$(grep -o '"cpu_model": "[^"]*"' "$json" | head -1 | sed -E 's/.*: "(.*)"/\1/')"
cpus="$(grep -o '"cpus_used": [0-9]*' "$json" | head -1 | sed -E 's/.*: //')"

gnuplot <<EOF
set terminal pngcairo size 800,500 font "sans,11" noenhanced
set output "$png"
set title "vostrel_hub: time for a line to reach all 9 others of a 10-client room\n(max_delay 20 ms; $cpus CPU(s), $machine)"
set xlabel "fault_pct (datagrams the hub loses, %)"
set ylabel "delivery time (ms)"
set xrange [-2:52]
set xtics (0, 10, 20, 30, 40, 50)
set yrange [0:*]
set grid
set key top left
plot "$data" using 1:2 with linespoints lw 2 pt 7 title "mean", \
     "$data" using 1:3 with linespoints lw 2 pt 5 title "p99", \
     "$data" using 1:4 with points pt 2 title "max"
EOF
echo "chart written to $png"

# And one scaling row per line:
#   {"scale_clients": 10, "text_bytes": 40, "window": 10, "hub_lines_per_second": 1234.5,
#    "hub_cpu_us_per_line": 56.7, "best_raw_lines_per_second": 2345.6, ...}
# The room sizes with 40-byte lines, and the line sizes with 50 clients.
rows() {
  grep '"scale_clients"' "$json" | sed -E \
    's/.*"scale_clients": ([0-9]+), "text_bytes": ([0-9]+).*"hub_lines_per_second": ([0-9.]+), "hub_cpu_us_per_line": ([0-9.]+), "best_raw_lines_per_second": ([0-9.]+).*/\1 \2 \3 \4 \5/'
}
rows | awk '$2 == 40' >"$by_clients"
rows | awk '$1 == 50' >"$by_bytes"
if [ ! -s "$by_clients" ] || [ ! -s "$by_bytes" ]; then
  echo "plot.sh: no scaling rows in $json; no scaling chart" >&2
  exit 0
fi

gnuplot <<EOF
set terminal pngcairo size 1100,500 font "sans,11" noenhanced
set output "$scaling_png"
set multiplot layout 1,2 title "vostrel_hub against the best raw UDP relay mode: lines/s, every copy delivered\n($cpus CPU(s), $machine)"
set grid
set key bottom left opaque box
set ylabel "lines per second"
set y2label "hub CPU per line (us)"
set ytics nomirror
set y2tics
set y2range [0:*]
set logscale x 2
set logscale y 10
set yrange [*:*]
set xlabel "clients in the room (40-byte lines)"
set xtics (2, 10, 25, 50)
plot "$by_clients" using 1:3 with linespoints lw 2 pt 7 title "hub lines/s", \
     "$by_clients" using 1:5 with linespoints lw 2 pt 5 title "best raw lines/s", \
     "$by_clients" using 1:4 axes x1y2 with linespoints lw 1 dt 2 pt 2 title "hub CPU per line"
unset logscale x
unset logscale y
set yrange [0:*]
set key center right opaque box
set xlabel "line size in bytes (50 clients)"
set xtics (40, 400, 900)
set xrange [0:960]
plot "$by_bytes" using 2:3 with linespoints lw 2 pt 7 title "hub lines/s", \
     "$by_bytes" using 2:5 with linespoints lw 2 pt 5 title "best raw lines/s", \
     "$by_bytes" using 2:4 axes x1y2 with linespoints lw 1 dt 2 pt 2 title "hub CPU per line"
unset multiplot
EOF
echo "chart written to $scaling_png"
