#!/usr/bin/env bash
# Builds the codec's speech corpus as 8000/s 16-bit mono WAV files:
#   DIR/train/*.wav   what codec_train learns from
#   DIR/test/*.wav    the held-out tenth the quality benchmark measures on
#   DIR/test/transcripts.txt   "name<TAB>words" for the test files with known text
# Sources: the top-level Asterisk en_US_f_Allison prompts (every tenth file
# in sorted order held out) and sentences.txt synthesised by espeak-ng,
# flite and festival voices (every tenth sentence held out, for every
# voice, so no held-out text is ever trained on).
# Usage: corpus.sh DIR [test]   ("test" builds only the held-out part)
set -euo pipefail

dir=${1:?usage: corpus.sh DIR [test]}
only=${2:-all}
here=$(cd "$(dirname "$0")" && pwd)
prompts=/usr/share/asterisk/sounds/en_US_f_Allison
for tool in sox espeak-ng flite text2wave; do
  command -v "$tool" >/dev/null || { echo "corpus.sh: $tool missing; run scripts/setup" >&2; exit 1; }
done
[ -d "$prompts" ] || { echo "corpus.sh: $prompts missing; run scripts/setup" >&2; exit 1; }
mkdir -p "$dir/train" "$dir/test"
: > "$dir/test/transcripts.txt"
export LC_ALL=C

# Asterisk prompts, transcripts only where the file name is the text.
declare -A named=(
  [removed]="removed" [vm-from]="from" [vm-Old]="old" [queue-minute]="minute"
  [to-call-this-number]="to call this number" [is-set-to]="is set to"
  [vm-pls-try-again]="please try again"
)
i=0
while IFS= read -r f; do
  i=$((i + 1))
  name=$(basename "$f" .wav)
  if [ $((i % 10)) -eq 0 ]; then
    sox "$f" -D -r 8000 -c 1 -b 16 "$dir/test/ast-$name.wav"
    if [ -n "${named[$name]:-}" ]; then
      printf 'ast-%s\t%s\n' "$name" "${named[$name]}" >> "$dir/test/transcripts.txt"
    fi
  elif [ "$only" != test ]; then
    sox "$f" -D -r 8000 -c 1 -b 16 "$dir/train/ast-$name.wav"
  fi
done < <(find "$prompts" -maxdepth 1 -name '*.wav' | sort)

# Synthesised sentences: one job line per (voice, sentence).
voices=(espeak:en-us espeak:en-gb espeak:en-us+f2 espeak:en-us+m4 espeak:en-gb-x-rp+f4 espeak:en-029
        flite:kal flite:awb flite:rms flite:slt
        festival:kal_diphone festival:ked_diphone festival:cmu_us_slt_arctic_hts)
jobs=$(mktemp)
trap 'rm -f "$jobs"' EXIT
n=0
while IFS= read -r text; do
  n=$((n + 1))
  [ -z "$text" ] && continue
  if [ $((n % 10)) -eq 0 ]; then part=test; else part=train; fi
  [ "$only" = test ] && [ "$part" = train ] && continue
  for v in "${voices[@]}"; do
    engine=${v%%:*}
    voice=${v#*:}
    name=$(printf 'syn-%s-%s-%03d' "$engine" "${voice//[+_]/-}" "$n")
    printf '%s\t%s\t%s\t%s\n' "$engine" "$voice" "$dir/$part/$name" "$text" >> "$jobs"
    [ "$part" = test ] && printf '%s\t%s\n' "$name" "$text" >> "$dir/test/transcripts.txt"
  done
done < "$here/sentences.txt"

synth_one() {
  IFS=$'\t' read -r engine voice out text <<< "$1"
  case $engine in
    espeak) espeak-ng -v "$voice" -w "$out.raw.wav" "$text" ;;
    flite) flite -voice "$voice" -t "$text" -o "$out.raw.wav" ;;
    festival) printf '%s\n' "$text" | text2wave -eval "(voice_$voice)" -o "$out.raw.wav" 2>/dev/null ;;
  esac
  # Synthesisers peak near full scale; the resampler would clip.
  sox "$out.raw.wav" -D -r 8000 -c 1 -b 16 "$out.wav" norm -3
  rm -f "$out.raw.wav"
}
export -f synth_one
tr '\n' '\0' < "$jobs" | xargs -0 -P "$(nproc)" -I{} bash -c 'synth_one "$1"' _ {}
sort -o "$dir/test/transcripts.txt" "$dir/test/transcripts.txt"
