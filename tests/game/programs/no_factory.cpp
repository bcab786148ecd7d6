// A program with main and no game registered.
#include "game/game.h"

namespace {
int sForceLoad = tesk::magicForceLoadHack();
}
