#!/usr/bin/env bash
# Instructions per sampling pass against a bare loop reading the same datarefs, counted by
# callgrind (deterministic, unlike time on a shared machine). Figures, not pass/fail.
#   bench/callgrind_ratio.sh [build/default/bench/corvane_bench]
set -euo pipefail
bench=${1:-build/default/bench/corvane_bench}
out=$(mktemp -d)
per_call() { # file function -> instructions per call (inclusive)
  callgrind_annotate --inclusive=yes --tree=caller "$1" 2>/dev/null |
    awk -v f="$2" '$0 ~ "=> .*" f {gsub(",","",$1); n=$NF; gsub(/[(),x]/,"",n); ir+=$1; calls+=n} END {if (calls) printf "%d", ir/calls}'
}
printf "%-10s %14s %14s %14s %8s %8s\n" case sample_pass tick bare_loop pass/bare tick/bare
for n in 16 64 256; do
  for m in 0 1 2; do
    valgrind --tool=callgrind --callgrind-out-file="$out/t" "$bench" --benchmark_filter="^BM_Tick/$n/$m\$" \
      --benchmark_min_time=0.02 >/dev/null 2>&1
    valgrind --tool=callgrind --callgrind-out-file="$out/b" "$bench" --benchmark_filter="^BM_BareLoop/$n/$m\$" \
      --benchmark_min_time=0.02 >/dev/null 2>&1
    s=$(per_call "$out/t" "fields_sample")
    t=$(per_call "$out/t" "flight_loop_tick")
    b=$(per_call "$out/b" "bench_bare_pass")
    printf "%-10s %14s %14s %14s %8.2f %8.2f\n" "$n/$m" "$s" "$t" "$b" "$(echo "$s/$b" | bc -l)" "$(echo "$t/$b" | bc -l)"
  done
done
# The frame pass over frame fields, every frame while a configuration has them.
printf "\n%-10s %14s %14s %8s\n" case frame_pass bare_loop frame/bare
for n in 16 64; do
  for m in 0 1 2; do
    valgrind --tool=callgrind --callgrind-out-file="$out/f" "$bench" --benchmark_filter="^BM_FramePass/$n/$m\$" \
      --benchmark_min_time=0.02 >/dev/null 2>&1
    valgrind --tool=callgrind --callgrind-out-file="$out/b" "$bench" --benchmark_filter="^BM_BareLoop/$n/$m\$" \
      --benchmark_min_time=0.02 >/dev/null 2>&1
    f=$(per_call "$out/f" "fields_sample_frame")
    b=$(per_call "$out/b" "bench_bare_pass")
    printf "%-10s %14s %14s %8.2f\n" "$n/$m" "$f" "$b" "$(echo "$f/$b" | bc -l)"
  done
done
rm -rf "$out"
