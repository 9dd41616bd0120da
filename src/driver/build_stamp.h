// The build's date and time, taken once: the banner and the passes' version
// lines must show the same texts, which __DATE__ and __TIME__ in two files
// compiled at different moments would not.
#pragma once

extern const char kBuildDate[];  // "Mmm dd yyyy"
extern const char kBuildTime[];  // "hh:mm:ss"
