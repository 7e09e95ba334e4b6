#!/usr/bin/env bash
# The layers, as the build links them: each folder includes only from the
# folders below it. A new include across a layer fails here, with the line.
# Usage: LayeringTest.sh SOURCE_ROOT
set -euo pipefail
cd "$1"

# folder: what its sources may include ("dir/" for a folder, or one file)
declare -A allowed=(
  [base]="base/"
  [codec]="base/ codec/"
  [vorn]="base/ vorn/"
  [dsp]="base/ codec/ dsp/"
  [display]="base/ display/ engine/TerminalState.h"
  [audio]="base/ audio/"
  [guard]="base/ audio/ guard/"
  [station]="base/ station/ torva/"
  [engine]="base/ codec/ dsp/ display/ audio/ station/ vorn/ engine/"
  [tools]="base/ codec/ dsp/ display/ audio/ station/ vorn/ engine/ tools/"
  [ui]="base/ dsp/ display/ audio/ station/ vorn/ engine/ ui/ torva/"
)

status=0
for folder in "${!allowed[@]}"; do
  [ -d "$folder" ] || { echo "no folder $folder"; status=1; continue; }
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${rest#*:}")
    [[ $target == */* ]] || continue  # a header beside the source
    ok=0
    for entry in ${allowed[$folder]}; do
      if [[ $entry == */ && $target == "$entry"* ]] || [[ $target == "$entry" ]]; then ok=1; break; fi
    done
    if [ $ok -eq 0 ]; then
      echo "$file:$line: $folder/ may not include $target"
      status=1
    fi
  done < <(grep -rnE '^\s*#\s*include "' "$folder" --include='*.h' --include='*.cpp' --include='*.c' || true)
done
[ $status -eq 0 ] && echo "every include stays within its layer"
exit $status
