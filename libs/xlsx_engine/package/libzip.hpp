#pragma once
// minizip's include directory, which the engine's link line also brings in,
// holds a zip.h of its own; name libzip's header by where libzip installs it
// beside zipconf.h so the two never shadow each other.
#if __has_include(</usr/include/zip.h>) && __has_include(</usr/include/zipconf.h>)
#include </usr/include/zip.h>
#else
#include <zip.h>
#endif
