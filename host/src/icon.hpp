// The window icon: a 32 × 32 blue (#2563eb) disc.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "gobject_ptr.hpp"

namespace roamlet {

GObjectPtr<GdkPixbuf> window_icon();

}  // namespace roamlet
