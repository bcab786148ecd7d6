#include "tesk/rasren_private/rasren_lighting_engine.h"
