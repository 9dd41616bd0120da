// Handlers of the transfer commands: each takes the update's state, reads
// its words from tokens[token_index] on, and returns 0 or -1.
#pragma once

#include "blockupdate/params.h"

int PerformCommandNew(CommandParameters& params);
