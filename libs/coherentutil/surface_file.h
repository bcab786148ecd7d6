// The files behind shared-memory surfaces, with the naming and the random source exposed so
// that tests can place them elsewhere and force name collisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "coherentui.h"
#include "qo/counted.h"
#include "tesk/texture_format.h"

namespace coherentutil {

// Draws the numbers of surface names.
using SurfaceNumberSource = std::function<uint32_t()>;
// Non-negative numbers from a generator seeded afresh in every process.
uint32_t randomSurfaceNumber();

// Creates prefix + n + "_" + m exclusively for reading and writing, owner only, drawing new
// numbers while the name exists (at most kSurfaceNameAttempts names). The file carries an
// exclusive lock (flock) from before it has its name: that tells a live surface from one left
// by a process that is gone. Returns the descriptor, or -1 with errno's value in error; name is
// the last name tried.
constexpr int kSurfaceNameAttempts = 64;
int createSurfaceFile(const std::string& prefix, const SurfaceNumberSource& numbers, std::string& name, int& error);

// Removes the files named prefix + digits + "_" + digits that belong to this user, are regular
// files, carry no lock and are open in no process; returns how many went.
size_t removeLeftoverSurfaces(const std::string& prefix);

// CoherentUI::initSharedMemory with the file name's prefix and numbers given.
Coherent::UI::CoherentHandle makeSurface(const std::string& prefix, const SurfaceNumberSource& numbers,
                                         unsigned long size, qo::RefNoCount<tesk::Texture> texture,
                                         Coherent::UI::SurfaceResponse* response);

} // namespace coherentutil
