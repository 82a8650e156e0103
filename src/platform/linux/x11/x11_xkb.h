#pragma once
// The XKB extension's XCB header, made usable from C++: it names a structure
// member "explicit", which is a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
