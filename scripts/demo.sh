#!/usr/bin/env bash
# The library's main job in one command: installs what is missing, builds
# kzhttp and kzget, starts nginx on loopback serving generated files and a
# few pages in GBK / UTF-8, and runs kzget against it: a download with a
# progress bar, a resume of a cut file, and a page decoded from GBK.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZHTTP_BUILD_TOOLS=ON >/dev/null
cmake --build build -j "$(nproc)" --target kzget

dir="$PWD/build/demo-nginx"
bash tests/support/nginx/fixture.sh start "$dir"
trap 'bash tests/support/nginx/fixture.sh stop "$dir"' EXIT
# shellcheck disable=SC1091
. "$dir/env"
base="http://127.0.0.1:$KZ_NGINX_HTTP_PORT"
kzget=build/tools/kzget/kzget
out="$PWD/build/demo-out"
rm -rf "$out"

echo "== download 100 MiB with a progress bar"
"$kzget" --stream -o "$out/file_100m.txt" "$base/file_100m.txt"

echo "== cut the file to 40 MiB and resume it"
truncate -s 40M "$out/file_100m.txt"
"$kzget" -C -o "$out/file_100m.txt" "$base/file_100m.txt"
cmp "$out/file_100m.txt" "$KZ_NGINX_WWW/file_100m.txt" && echo "resumed file is identical"

echo "== a page served in GBK, printed as UTF-8"
"$kzget" "$base/gbk.html"

echo "== the same page's headers"
"$kzget" -I "$base/gbk.html"
