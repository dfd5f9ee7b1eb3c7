#!/bin/sh
# The sensor simulator through veltrane as users meet it, on the build's
# root: every camera listed, checked, snapped and grabbed; conform passes
# every check; and where the other configuration's build is there, its snap
# of the same seed and moment is the same bytes.
#   VELTRANE HOST, MODULE, ROOT, WORK; OTHER_HOST, OTHER_MODULE (optional)
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$WORK" && mkdir -p "$WORK"
run() { "$HOST" --root "$ROOT" --module "$MODULE" "$@"; }

run cameras > "$WORK/cameras.txt" || fail "veltrane cameras"
for camera in "Mono12 1920x1080" "BayerRG8 1280x1024" "RGB8 640x480"; do
  grep -q "^  $camera " "$WORK/cameras.txt" || fail "veltrane cameras does not list $camera"
done
grep -q '^  BayerRG8 1280x1024  *grey RGGB  ' "$WORK/cameras.txt" ||
  fail "veltrane cameras does not show the Bayer camera's colour filter: $(cat "$WORK/cameras.txt")"
grep -q '^  Mono12 1920x1080 .* 16 bits (12 used)  ' "$WORK/cameras.txt" ||
  fail "veltrane cameras does not show the Mono12 camera's 12 bits: $(cat "$WORK/cameras.txt")"
run cameras --json > "$WORK/cameras.json" || fail "veltrane cameras --json"
grep -q '"colorFilter": *"RGGB"' "$WORK/cameras.json" || grep -q '"colorFilter":"RGGB"' "$WORK/cameras.json" ||
  fail "the Bayer camera's colour filter is not in the JSON listing"
run check > "$WORK/check.txt" || fail "veltrane check: $(cat "$WORK/check.txt")"

set -- --camera "Mono12 1920x1080" --set Seed=42 --set Width=320 --set Height=200
run snap "$@" --elapsed-ms 500 --out "$WORK/mono12.raw" > /dev/null || fail "snap raw"
[ "$(wc -c < "$WORK/mono12.raw")" -eq 128000 ] || fail "a 320 x 200 Mono12 frame is not 128000 bytes"
run snap "$@" --elapsed-ms 500 --out "$WORK/again.raw" > /dev/null
cmp -s "$WORK/mono12.raw" "$WORK/again.raw" || fail "two runs of one seed and moment differ"
run snap --camera "Mono12 1920x1080" --set Seed=43 --set Width=320 --set Height=200 --elapsed-ms 500 \
  --out "$WORK/other.raw" > /dev/null
cmp -s "$WORK/mono12.raw" "$WORK/other.raw" && fail "another seed made the same bytes"
run snap "$@" --out "$WORK/mono12.png" > /dev/null || fail "snap png"
run snap --camera "BayerRG8 1280x1024" --out "$WORK/bayer.png" > /dev/null || fail "snap Bayer"
run snap --camera "RGB8 640x480" --out "$WORK/rgb.ppm" > /dev/null || fail "snap RGB"
run grab --camera "RGB8 640x480" --set Binning=2 --frames 3 --out "$WORK/grab%d.png" > /dev/null ||
  fail "grab"
for k in 0 1 2; do [ -s "$WORK/grab$k.png" ] || fail "grab wrote no frame $k"; done

# conform on the same cameras at 160 x 120: the module copied into a folder
# whose own root holds a definition file of that size, so that every check's
# grabs stay short under the sanitizers and on a small machine.
small=$WORK/small
mkdir -p "$small/veltrane-root/Drivers/QorSample2"
cp "$MODULE" "$small/"
sed -e 's/^width = .*/width = 160/' -e 's/^height = .*/height = 120/' \
  "$(dirname "$MODULE")/veltrane-root/Drivers/QorSample2/Sample2.cam" \
  > "$small/veltrane-root/Drivers/QorSample2/Sample2.cam"
"$HOST" --module "$small/$(basename "$MODULE")" conform > "$WORK/conform.txt" 2>&1 ||
  fail "conform: $(grep -v ^PASS "$WORK/conform.txt")"
grep -q '^[0-9]* passed, 0 failed, 0 skipped' "$WORK/conform.txt" || fail "conform: $(tail -1 "$WORK/conform.txt")"

if [ -n "${OTHER_HOST:-}" ] && [ -x "$OTHER_HOST" ] && [ -f "$OTHER_MODULE" ]; then
  "$OTHER_HOST" --root "$ROOT" --module "$OTHER_MODULE" snap "$@" --elapsed-ms 500 \
    --out "$WORK/other-configuration.raw" > /dev/null || fail "snap in the other configuration"
  cmp -s "$WORK/mono12.raw" "$WORK/other-configuration.raw" ||
    fail "the other configuration made other bytes of the same seed and moment"
fi
echo "front ends: ok"
