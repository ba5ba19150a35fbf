#!/bin/sh
# How much cjpeg-mod saves on photo-like JPEGs with the command line the
# server runs, compared with the input and with Debian's cjpeg fed the same
# pixels through djpeg, and what -progressive would save on top.
#
#   bench/cjpeg_mod.sh [BUILD_DIR]     (default: build; needs build/tools/cjpeg-mod)
#
# Needs ImageMagick (convert, compare, identify) and libjpeg-turbo-progs (cjpeg, djpeg).
# The pictures are generated with fixed seeds, so runs are comparable.
set -eu

build=${1:-build}
mod=$build/tools/cjpeg-mod
for tool in "$mod" convert compare identify cjpeg djpeg; do
  command -v "$tool" >/dev/null 2>&1 || { echo "cjpeg_mod.sh: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# photo NAME QUALITY SAMPLING GRAIN SEED: adds sensor-like grain (luminance
# noise, softened a little as a camera's processing does) to the picture
# read as MIFF from standard input, and saves it as NAME.jpg the way a camera
# or an editor would.
photo() {
  convert miff:- \( +clone -fill gray50 -colorize 100 -seed "$5" -attenuate "$4" +noise Gaussian \
    -colorspace Gray -blur 0x0.6 \) -compose overlay -composite \
    -quality "$2" -sampling-factor "$3" "$work/$1.jpg"
}

# Four photo-like pictures of 3 to 12 megapixels, saved at quality 90-95
# with and without chroma subsampling. The foliage also keeps the colour
# noise of a small sensor at high ISO.
echo "generating pictures..." >&2
convert -size 4000x3000 -seed 11 plasma:'#556b2f'-'#8b7d5a' -modulate 100,45 -blur 0x1 \
  \( -size 4000x1200 gradient:'#6a9bd8'-'#e6edf4' \) -gravity north -composite miff:- |
  photo landscape 92 2x2 0.6 1
convert -size 3000x2000 radial-gradient:'#e8b898'-'#3a2a22' \
  \( -size 3000x2000 -seed 12 plasma:'#20402a'-'#c0a080' -blur 0x12 \) -compose softlight -composite miff:- |
  photo portrait 95 1x1 0.6 2
convert -size 2048x1536 -seed 13 plasma:'#2f5a1e'-'#9ab85a' -modulate 100,70 \
  -attenuate 0.3 +noise Gaussian miff:- |
  photo foliage 90 2x1 0.4 3
convert -size 864x648 pattern:bricks -scale 300% \
  \( -size 2592x1944 -seed 14 plasma:'#8a4a32'-'#c89a7a' -modulate 100,50 \) -compose multiply -composite \
  -blur 0x0.8 miff:- |
  photo wall 93 2x2 0.6 4

size() { stat -c %s "$1"; }
# pct A B: how much smaller A is than B, in percent (negative: larger).
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (b - a) * 100 / b }'; }
# psnr A B: peak signal-to-noise ratio of B against A, in dB.
psnr() { compare -metric PSNR "$1" "$2" null: 2>&1 | awk '{ printf "%.1f", $1 }'; }

row='%-9s %4s %-3s %8s | %8s %6s %4s | %8s %6s %4s | %8s %6s %4s | %7s %7s | %6s\n'
printf '%-27s | %-20s | %-20s | %-20s | %-15s | %s\n' "" cjpeg-mod cjpeg "cjpeg -sample 1x1" " mod vs  mod vs" " prog-"
printf "$row" picture MP sub input bytes saved dB bytes saved dB bytes saved dB cjpeg "1x1" ressive
set -- 0 0 0 0 0
for f in landscape portrait foliage wall; do
  in=$work/$f.jpg mod_out=$work/$f.mod.jpg prog_out=$work/$f.prog.jpg
  deb_out=$work/$f.cjpeg.jpg deb11_out=$work/$f.cjpeg11.jpg
  "$mod" -optimize -quality 67 -sample 1x1 -quant-table 3 "$in" >"$mod_out"
  "$mod" -optimize -quality 67 -sample 1x1 -quant-table 3 -progressive "$in" >"$prog_out"
  djpeg "$in" | cjpeg -quality 67 -optimize >"$deb_out"
  djpeg "$in" | cjpeg -quality 67 -optimize -sample 1x1 >"$deb11_out"
  i=$(size "$in") m=$(size "$mod_out") p=$(size "$prog_out") d=$(size "$deb_out") d11=$(size "$deb11_out")
  info=$(identify -format '%w %h %[jpeg:sampling-factor]' "$in")
  mp=$(echo "$info" | awk '{ printf "%.1f", $1 * $2 / 1e6 }')
  sub=$(echo "$info" | awk '{ split($3, s, ","); print s[1] }')
  printf "$row" "$f" "$mp" "$sub" "$i" \
    "$m" "$(pct "$m" "$i")" "$(psnr "$in" "$mod_out")" \
    "$d" "$(pct "$d" "$i")" "$(psnr "$in" "$deb_out")" \
    "$d11" "$(pct "$d11" "$i")" "$(psnr "$in" "$deb11_out")" \
    "$(pct "$m" "$d")" "$(pct "$m" "$d11")" "$(pct "$p" "$m")"
  set -- $(($1 + i)) $(($2 + m)) $(($3 + p)) $(($4 + d)) $(($5 + d11))
done
printf "$row" all "" "" "$1" "$2" "$(pct "$2" "$1")" "" "$4" "$(pct "$4" "$1")" "" "$5" "$(pct "$5" "$1")" "" \
  "$(pct "$2" "$4")" "$(pct "$2" "$5")" "$(pct "$3" "$2")"
