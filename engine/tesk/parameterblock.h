// Binding slots: every parameter name a material or a renderer pass hands to a shader is turned
// into a small dense integer once, so drawing code writes shader values by slot only.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace tesk {

// One per rasterizer. Slots are 0 .. n-1 in the order names were first asked for; a slot is
// never removed, reused or renumbered while the table lives. Slot numbers differ between runs:
// keep them in memory only.
class MaterialBindingTable {
public:
    MaterialBindingTable() { mSlots.max_load_factor(1.0f); }
    MaterialBindingTable(const MaterialBindingTable&) = delete;
    MaterialBindingTable& operator=(const MaterialBindingTable&) = delete;

    // Any thread.
    int getSlot(const std::string& name);
    int size();

private:
    std::unordered_map<std::string, int> mSlots;
    std::mutex mMutex;
};

} // namespace tesk
