#!/bin/sh
# The memory `kestrix send` takes, through a local simulator with reports,
# for two inputs:
#  - a 200 MB input file: 100 000 numbers between comment lines that pad the
#    file to 200 MB. The peak resident size stays that of a small run: the
#    file is read an entry at a time.
#  - 2 000 000 numbers with --report: the peak stays within 64 MB, since a
#    message's report bookkeeping goes once its report came.
# The peak resident size is from /usr/bin/time -v.
# Usage: bench/send_memory.sh [BUILD_DIR]   (default build/default)
set -eu
build=${1:-build/default}
kestrix="$build/tools/kestrix"
dir=$(mktemp -d)
trap 'kill "$gw" 2>/dev/null || true; rm -rf "$dir"' EXIT
printf '901234 s3cret 10658888\n' >"$dir/accounts"
python3 - "$dir/padded" "$dir/many" <<'PY'
import sys
pad = "#" + "x" * 2046 + "\n"  # 2 KB comment lines
with open(sys.argv[1], "w") as f:
    for i in range(100000):
        f.write("%d\n" % (13900000000 + i))
        f.write(pad)
with open(sys.argv[2], "w") as f:
    f.writelines("%d\n" % (13000000000 + i) for i in range(2000000))
PY
"$kestrix" gateway --listen 127.0.0.1:0 --accounts "$dir/accounts" --report --quiet >"$dir/gw.out" 2>&1 &
gw=$!
for _ in $(seq 50); do grep -q "listening on" "$dir/gw.out" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/gw.out" | head -n 1)
for input in padded many; do
  echo "== $input"
  ls -l "$dir/$input" | awk '{print "input:", $5, "bytes"}'
  KESTRIX_PASSWORD=s3cret /usr/bin/time -v "$kestrix" send --gateway "127.0.0.1:$port" \
      --sp-id 901234 --numbers "$dir/$input" --text "x" --window 64 --report \
      --out "$dir/out.csv" --json 2>"$dir/time.txt" >"$dir/summary.json" || true
  cat "$dir/summary.json"
  grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$dir/time.txt"
  wc -l <"$dir/out.csv" | awk '{print "out rows (with header):", $1}'
done
