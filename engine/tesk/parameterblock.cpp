#include "tesk/parameterblock.h"

namespace tesk {

int MaterialBindingTable::getSlot(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto [it, added] = mSlots.emplace(name, int(mSlots.size()));
    return it->second;
}

int MaterialBindingTable::size() {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(mSlots.size());
}

} // namespace tesk
