#!/usr/bin/env bash
# Speaks a text into the test microphone of scripts/with-test-env.sh: the
# speech is synthesised with espeak-ng and played into murmurly_test_sink,
# whose monitor feeds murmurly_test_mic. Returns when playback has finished.
#
# Usage: scripts/play-speech.sh [--voice NAME] [--speed WPM] [--keep FILE.wav] "text"
set -euo pipefail

usage() {
  echo "usage: $0 [--voice NAME] [--speed WPM] [--keep FILE.wav] \"text\"" >&2
  exit 2
}

voice=en-us
speed=150
keep=""
while (($#)); do
  case $1 in
    --voice) (($# >= 2)) || usage; voice=$2; shift 2 ;;
    --speed) (($# >= 2)) || usage; speed=$2; shift 2 ;;
    --keep) (($# >= 2)) || usage; keep=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
(($# == 1)) || usage
text=$1
[[ -n $text ]] || { echo "play-speech: the text is empty" >&2; exit 2; }
[[ $speed =~ ^[0-9]+$ ]] || { echo "play-speech: --speed must be words per minute, got '$speed'" >&2; exit 2; }
[[ -n ${PULSE_SERVER:-} ]] ||
  { echo "play-speech: PULSE_SERVER is not set; run inside scripts/with-test-env.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/murmurly-speech.XXXXXX")
trap 'rm -rf "$work"' EXIT

espeak-ng -v "$voice" -s "$speed" -w "$work/speech.wav" -- "$text"
# Lead-in and tail silence: a recorder that has just opened the microphone
# must not miss the first syllable, nor a stream end cut the last.
sox -q "$work/speech.wav" "$work/padded.wav" pad 0.3 0.3
paplay --device=murmurly_test_sink "$work/padded.wav"
[[ -z $keep ]] || cp "$work/padded.wav" "$keep"
