// For unit tests of the device steps: the update root in a scratch folder,
// the English texts and a fresh menu count while it lives.
#pragma once

#include <string>

#include "driver/pipe.h"
#include "driver/runstate.h"

class StepSetting {
public:
    explicit StepSetting(const std::string& root) : saved_root_(USB_PATCH), root_(root) {
        USB_PATCH = root_.c_str();
        used_str = qmvstr_en;
        menu_index = 0;
    }
    ~StepSetting() {
        USB_PATCH = saved_root_;
        used_str = qmvstr_chinese;
    }

private:
    const char* saved_root_;
    std::string root_;
};
