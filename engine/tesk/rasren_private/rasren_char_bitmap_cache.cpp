#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
