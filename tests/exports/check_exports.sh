#!/usr/bin/env bash
# The shared library exports exactly its C functions and its exported
# classes: each must be there, and nothing else may be.
set -euo pipefail
lib=$1

symbols=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | c++filt)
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
