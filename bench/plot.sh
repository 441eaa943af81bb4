#!/usr/bin/env bash
# Draws the chart of delivery time against fault_pct from the benchmark's JSON:
#
#   bash bench/plot.sh [bench/results/bench.json [bench/results/delivery.png]]
#
# Installs gnuplot (the package without X) with apt-get when it is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
json="${1:-$here/results/bench.json}"
png="${2:-$here/results/delivery.png}"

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
trap 'rm -f "$data"' EXIT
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
