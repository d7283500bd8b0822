#!/usr/bin/env bash
# Installs what is missing, builds the application, places the model and runs it.
#   scripts/run.sh [path/to/faceEmbeddingsPipeline.bin]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target orlo

MODEL=assets/faceEmbeddingsPipeline.bin
if [ ! -s "$MODEL" ]; then
  src="${1:-../shared/models/faceEmbeddingsPipeline.bin}"
  if [ -s "$src" ]; then
    cp "$src" "$MODEL"
  else
    echo "The model file is missing: put faceEmbeddingsPipeline.bin at $(pwd)/$MODEL" >&2
    echo "or pass its path: scripts/run.sh /path/to/faceEmbeddingsPipeline.bin" >&2
    exit 1
  fi
fi
exec ./build/app/orlo
