#include "driver/runmasks.h"

uint32_t after_file_flags = 0;
int32_t full_package_wiped = 0;
uint32_t before_cfg_flags = 0;
