/*
 * Runs a native event through the registered translators and gives the UIEvent each non-null
 * result, paired with its translator.
 */
#include "game/platform.h"

namespace tesk {

Platform::Platform(qo::StringRange userDataDir) : mUserDataDir(userDataDir.str()) {}

Platform::~Platform() = default;

// Adding one twice registers it once; the set never deletes it.
void Platform::addEventTranslator(PlatformEventTranslator* translator) { mTranslators.insert(translator); }

void Platform::removeEventTranslator(PlatformEventTranslator* translator) { mTranslators.erase(translator); }

void Platform::translateEvent(const PlatformEvent& platformEvent, UIEvent& uiEvent) {
    // The set is unordered: no translator may rely on running before another.
    for (PlatformEventTranslator* t : mTranslators) {
        qo::Ref<EventTranslation> translation = t->translateEvent(platformEvent);
        if (translation) uiEvent.addTranslation(t, translation);
    }
}

} // namespace tesk
