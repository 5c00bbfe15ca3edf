// NoThrow for the layers above the platform (see platform/no_throw.h, where
// the one implementation lives, so that the platform's calls share it).
#pragma once

#include "platform/no_throw.h"

namespace KZ_HTTP {

using kzplatform::ApplicationCallReturned;
using kzplatform::NoThrow;

}  // namespace KZ_HTTP
