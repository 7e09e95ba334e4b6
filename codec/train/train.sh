#!/usr/bin/env bash
# Retrains codec/CodebookTables.cpp from the training corpus (corpus.sh).
# Same inputs, same tables: fixed seeds and fixed iteration counts.
# Usage: codec/train/train.sh [BUILD_DIR]   (default build-codec)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-codec}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target codec_train >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/corpus.sh" "$work" 2>/dev/null
export LC_ALL=C
mapfile -t files < <(find "$work/train" -name '*.wav' | sort)
"$build/bin/codec_train" "$root/codec/CodebookTables.cpp" "${files[@]}"
echo "train.sh: wrote codec/CodebookTables.cpp from ${#files[@]} files"
