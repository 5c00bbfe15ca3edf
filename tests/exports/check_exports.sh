#!/usr/bin/env bash
# The shared library (libkzhttp.so, or kzhttp.dll of the Windows build)
# exports exactly its C functions and its exported classes: each must be
# there, and nothing else may be. Both builds are held to the same lists.
set -euo pipefail
lib=$1

case "$lib" in
  *.dll)
    # The export table of a PE DLL: the names after the "[Ordinal/Name Pointer]
    # Table" heading. mingw exports no "typeinfo name" symbols.
    symbols=$(i686-w64-mingw32-objdump -p "$lib" |
              awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && NF == 0 { table = 0 }
                   table { print $NF }' | c++filt) ;;
  *)
    symbols=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | c++filt) ;;
esac
status=0
for fn in CreateIOBuffer GetSerializaionFactory GetTransporterFactory LogInit LogUnInit \
          LogPrintf LogSetPriorityMask Thread_GetSelfId; do
  if ! grep -qx "$fn" <<<"$symbols"; then
    echo "missing export: $fn"; status=1
  fi
done
for member in 'Thread::Create(' 'Thread::Destroy()' 'KZ_HTTP::KZSmartHttp::PostHttpRequest(' \
              'KZ_HTTP::KZSmartHttp::PostHttpAsync(' 'KZ_HTTP::KZSmartHttp::DownLoadFile(' \
              'KZ_HTTP::KZHttpResponse::OnReceived(' 'KZ_HTTP::KZDownloadHttp::DownLoadFileEx('; do
  if ! grep -qF "$member" <<<"$symbols"; then
    echo "missing export: $member"; status=1
  fi
done
allowed='^(CreateIOBuffer|GetSerializaionFactory|GetTransporterFactory|LogInit|LogUnInit|LogPrintf|LogSetPriorityMask|Thread_GetSelfId)$|^Thread::|^KZ_HTTP::(KZSmartHttp|KZHttpResponse|KZDownloadHttp)::|^(typeinfo|typeinfo name|vtable) for KZ_HTTP::(KZHttpResponse|KZDownloadHttp)$'
extra=$(grep -vE "$allowed" <<<"$symbols" || true)
if [ -n "$extra" ]; then
  echo "unexpected exports:"; echo "$extra" | head -20; status=1
fi
[ $status -eq 0 ] && echo "exports: $(wc -l <<<"$symbols") symbols, all expected"
exit $status
