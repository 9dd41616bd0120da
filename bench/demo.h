// bench demo: a unit with sample content, both passes run as recovery would,
// and the screen the unit would show, rendered from the pipe lines.
#pragma once

namespace bench {
int demo();
}
