#!/bin/sh
# DamageRes.sh MODE IN OUT: a .res stream cut short ("truncate") or whose first real
# resource claims a data size far beyond the stream ("liar").
set -eu
case "$1" in
  truncate) head -c 100 "$2" > "$3" ;;
  liar)
    cp "$2" "$3"
    # The first entry is the 32-byte empty header; the next one's DataSize is at offset 32.
    printf '\377\377\377\177' | dd of="$3" bs=1 seek=32 conv=notrunc 2>/dev/null ;;
  *) exit 2 ;;
esac
