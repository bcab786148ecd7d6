/*
 * Sets up a recursive mutex through a temporary attribute object when asked, otherwise keeps the
 * static initialiser, and destroys it at the end.
 */
#include "qo/counted.h"

namespace qo {

SharedMutex::SharedMutex(Kind kind) : mRecursive(kind == Recursive) {
    if (mRecursive) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mMutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
}

SharedMutex::~SharedMutex() { pthread_mutex_destroy(&mMutex); }

} // namespace qo
