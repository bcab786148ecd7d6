#include "tesk/rasren_private/rasren_viewport.h"
