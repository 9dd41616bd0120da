// The application package's header, offset table, sections and entries, as
// the installers read them; and the installed-file index's backward walk.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "installers/allapp.h"
#include "installers/listapp.h"

namespace {

// Every entry handed out must lie inside the input, as its checks promise.
struct Check : AppWalkVisitor {
    uint64_t size = 0;
    void section(const char*, const AppSection& s) override {
        if (s.first_slot + s.count > kOffsetSlots) __builtin_trap();
    }
    void entry(const char*, uint32_t, const AppEntry& e) override {
        if (e.dataOffset > size || e.dataSize > size - e.dataOffset) __builtin_trap();
        if (e.offset + kEntryHeaderSize + e.nameLength != e.dataOffset) __builtin_trap();
        if (!entry_name_is_safe(e.name) || e.name.find('/') != std::string::npos) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("allapp", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    Check check;
    check.size = size;
    std::string where;
    walk_app_package(fd, &check, &where);
    // The same bytes as an index: the walk must end and stay inside.
    walk_list_app(fd, [&](const char* path, uint32_t offset) {
        if (offset >= size || strlen(path) > size - offset) __builtin_trap();
        return false;
    });
    close(fd);
    return 0;
}
