#include "tesk/rasren_private/rasren_virtual_texture_engine.h"
