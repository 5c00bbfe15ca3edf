// kzhttp: everything an application uses, in one include.
#pragma once

#include <kzhttp/export.h>
#include <kzhttp/kz_types.h>
#include <kzhttp/iobuffer.h>
#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>
#include <kzhttp/log.h>
#include <kzhttp/thread.h>
#include <kzhttp/ref_counted.h>
#include <kzhttp/wide.h>
#include <kzhttp/smart_http.h>
#include <kzhttp/download_http.h>
