#include "tesk/rasren_private/rasren_font_bitmap_memo.h"
