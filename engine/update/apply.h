// Applying an update: the unpacked contents replace their target files in the game folder,
// executables get their execute bits, files of an earlier build that this one drops are
// removed, and the bundle files go once nothing failed.
//
// A target is replaced by writing the new content beside it and renaming it over the old one,
// so a failure leaves the old file or the new one, never a missing or half-written file. The
// last target of a content is the extracted file itself, renamed in when the cache and the game
// folder share a file system.
//
// The stale-file sweep removes only names that an earlier complete manifest of the stream
// listed and the context's manifest does not, plus our own ".vorn-part" files: a file no
// manifest listed (the player's own) is never deleted. It runs only after an apply that counted
// no error, was not cancelled and has a completely read manifest: a partial build is never
// "cleaned up".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/progress.h"
#include "update/update_context.h"

namespace update {

// The suffix of a file being written beside its target; such files are always ours.
inline constexpr char kPartSuffix[] = ".vorn-part";

// The file names a manifest lists, in its order.
std::vector<std::string> listedNames(const Manifest& manifest);

// `bundles` are the bundles that were downloaded and unpacked; the context's manifest is the
// list of files to keep and its manifestOnDisk the stored manifest (also kept).
// `previouslyListed`: the names of the earlier complete manifests whose files may still be in
// the game folder (empty on a first install: nothing but our part files is removed).
// A content with no file in the cache (the unpacking found it in place under every name it has)
// must hold in each target already. The bundle files may still be there when it returns;
// context->waitForRemovals() waits for them.
void updateGameFiles(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                     const std::vector<ManifestBundle>& bundles,
                     const std::vector<std::string>& previouslyListed = {});

// The sweep alone, against the context's manifest (which must be complete): removes every name
// of `previouslyListed` it does not list and every part file. True when none is left behind
// (a failed deletion is logged).
bool sweepStaleFiles(UpdateContext& context, const std::vector<std::string>& previouslyListed);

// Removes from the cache folder the files only an update leaves there: bundles, extracted
// contents (named by a checksum) and part files. Other files stay.
void clearCache(UpdateContext& context);

} // namespace update
