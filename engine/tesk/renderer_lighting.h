// The renderer's lighting interfaces as applications see them: environments and what they hold.
#pragma once

#include "qo/counted.h"

namespace tesk::ren {

// The lights and fogs that light the instances placed with it; made by its scene.
class LightingEnvironment : public qo::Counted {};

} // namespace tesk::ren
