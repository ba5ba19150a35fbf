#!/bin/sh
# direct_compress.sh FILE: compresses one image in place with the same tool
# command lines the server runs, with no server in between; throughput.py
# runs it under `xargs -P $(nproc)`. The format is told by the extension
# (the corpus names every file right).
#
# Environment: TOOLS, the tool directory (also the working directory of
# every tool, as for the server); CORPUS and ROOT: when the result is not
# smaller, the file is put back from CORPUS/<its path under ROOT>, as the
# server undoes such a result, so the bytes saved can be compared.
set -u
f=$1
cd "$TOOLS" || exit 1
before=$(stat -c %s "$f")
ok=1
case $f in
  *.jpg | *.jpeg)
    "$TOOLS/cjpeg-mod" -optimize -quality 67 -sample 1x1 -quant-table 3 "$f" >"$f.new" && mv "$f.new" "$f" || ok=0
    rm -f "$f.new"
    ;;
  *.png)
    # advdef keeps the colour chunks; the server chooses it when the
    # original has sRGB, gAMA or iCCP, and advpng otherwise.
    recompress=advpng
    if "${PYTHON:-/usr/bin/python3}" -S "$(dirname "$0")/png_chunks.py" --colour "$f"; then recompress=advdef; fi
    "$TOOLS/pngquant-mod" "$f" --output="$f" --quality=10-98 -f
    rc=$?
    if [ "$rc" = 0 ] || [ "$rc" = 99 ]; then
      "$TOOLS/$recompress" -z -3 "$f" >/dev/null || ok=0
    else
      ok=0
    fi
    ;;
  *.gif)
    "$TOOLS/gifsicle" -O5 --lossy=30 -o "$f" "$f" || ok=0
    ;;
  *) ok=0 ;;
esac
after=$(stat -c %s "$f")
if [ "$ok" = 0 ] || [ "$after" -ge "$before" ]; then
  cp "$CORPUS/${f#"$ROOT"/}" "$f"
fi
exit 0
