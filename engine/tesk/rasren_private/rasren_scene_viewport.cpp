#include "tesk/rasren_private/rasren_scene_viewport.h"
