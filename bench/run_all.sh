#!/usr/bin/env bash
# Builds and runs every benchmark program in turn; each prints its figures with their targets.
# Run from the project's folder after the README's commands have made the build folder:
#   bench/run_all.sh            (output also kept in build/bench/results.txt)
set -euo pipefail
cd "$(dirname "$0")/.."
programs=(orlo_bench_networks orlo_bench_playback orlo_bench_index orlo_bench_video orlo_bench_draw orlo_bench)
cmake --build build -j"$(nproc)" --target "${programs[@]}"
out=build/bench/results.txt
: > "$out"
for p in "${programs[@]}"; do
  echo "=== $p" | tee -a "$out"
  # The draw benchmark needs a window: offscreen when no display is there.
  if [ "$p" = orlo_bench_draw ] && [ -z "${DISPLAY:-}" ]; then
    SDL_VIDEODRIVER=offscreen "./build/bench/$p" 2>&1 | tee -a "$out"
  elif [ "$p" = orlo_bench_video ]; then
    "./build/bench/$p" --dir build/bench/media 2>&1 | tee -a "$out"
  else
    "./build/bench/$p" 2>&1 | tee -a "$out"
  fi
done
