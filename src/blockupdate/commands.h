// Handlers of the transfer commands: each takes the update's state, reads
// its words from tokens[token_index] on, and returns 0 or -1.
#pragma once

#include <string>

#include "blockupdate/params.h"
#include "blockupdate/rangeset.h"

int PerformCommandZero(CommandParameters& params);
int PerformCommandNew(CommandParameters& params);
int PerformCommandErase(CommandParameters& params);
int PerformCommandFree(CommandParameters& params);
int PerformCommandStash(CommandParameters& params);
int PerformCommandMove(CommandParameters& params);
// bsdiff and imgdiff, told apart by the command name's first letter.
int PerformCommandDiff(CommandParameters& params);

// Finds a target that already holds its contents (1), or assembles and
// verifies the source in params.buffer (0); -1 on failure.
int LoadSrcTgtVersion3(CommandParameters& params, RangeSet& tgt, uint32_t& src_blocks, bool one_hash,
                       bool& overlap);

// LoadSrcTgtVersion3 as move (one_hash) and the diff commands run it: its
// result, with the failure logged, found_writes set for a target to write
// and a warning for a target found written after earlier writes.
int LoadForCommand(CommandParameters& params, RangeSet& tgt, uint32_t& src_blocks, bool one_hash);

// False, with a log line, when a range of set ends past the device: the
// driver refuses a list that names one before anything is written, and a
// command refuses to read one before any buffer grows for it.
bool FitsDevice(const CommandParameters& params, const RangeSet& set);

// An unsigned 32-bit number word: decimal, or hexadecimal after "0x"/"0X".
bool ParseUint32Word(const std::string& word, uint32_t* value);

// Flushes the device, then deletes the stash that the command made of its
// overlapping source.  0 or -1.
int FreeOverlapStash(CommandParameters& params);
