// The program's tables of the two passes.
#pragma once

// Points the passes at the program's tables; call before running a pass.
void install_pass_tables();
