// bench demo: a unit with sample content, both passes run as recovery would,
// and the screen the unit would show, rendered from the pipe lines.
#pragma once

#include <string>

namespace bench {
// program: another build of updater to run (bench run's --program), or empty.
int demo(const std::string& program = "");
}
