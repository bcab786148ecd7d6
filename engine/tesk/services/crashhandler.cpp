/*
 * Supplies the crash hooks as empty functions, so callers need no conditions.
 */
#include "tesk/crashhandler.h"

namespace tesk {

void initCrashHandler() {}
void crashHandlerRegisterThread() {}
void crashHandlerForgetThread() {}

} // namespace tesk
