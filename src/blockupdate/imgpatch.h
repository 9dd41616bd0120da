// IMGDIFF2 image patches: the target is a run of chunks, each either patched
// with bsdiff against a range of the old data, given as literal bytes, or
// rebuilt from deflate data (inflated, patched, compressed again with the
// chunk's own settings so the compressed bytes come out identical).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "blockupdate/value.h"

// Streams the target of patch, rebuilt from old_data, to sink in order: 0
// when all of it was produced, -1 on any failure (bytes already handed to the
// sink stay there).
int ApplyImagePatch(const uint8_t* old_data, size_t old_size, const Value& patch,
                    const SinkFn& sink);
