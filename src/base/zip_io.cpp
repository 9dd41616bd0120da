/*
 * Lets minizip read from a ZipSource, either a memory region or a descriptor, through its table of
 * file callbacks. FillZipSourceFunctions sets the table; open_stream then makes a Stream that the
 * other callbacks receive until close_stream deletes it. Each Stream has its own position, while
 * the source is shared and only read.
 */
#include "base/zip_io.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "base/file.h"

namespace base {
namespace {

struct Stream {
    const ZipSource* source;
    uint64_t pos = 0;
    // Set by a failed descriptor read and never cleared, so error_stream reports EIO until the
    // stream is closed.
    bool failed = false;
};

voidpf open_stream(voidpf opaque, const void*, int mode) {
    // The source is read-only; null tells minizip that the open failed, as it does when memory
    // runs out.
    if ((mode & ZLIB_FILEFUNC_MODE_WRITE) != 0) return nullptr;
    return new (std::nothrow) Stream{static_cast<const ZipSource*>(opaque)};
}

uLong read_stream(voidpf, voidpf stream, void* buf, uLong size) {
    Stream* s = static_cast<Stream*>(stream);
    const ZipSource* src = s->source;
    if (s->pos >= src->length) return 0;
    uint64_t want = src->length - s->pos;
    // Cuts the read at the end: with length 100 and position 90, a request for 32 gives 10.
    if (want > size) want = size;
    size_t n = static_cast<size_t>(want);
    if (src->addr != nullptr) {
        memcpy(buf, src->addr + s->pos, n);
    } else if (!ReadFullyAtOffset(src->fd, buf, n, static_cast<off64_t>(s->pos))) {
        // A short read is an error to minizip whatever its count.
        s->failed = true;
        n = 0;
    }
    s->pos += n;
    return static_cast<uLong>(n);
}

uLong write_stream(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T tell_stream(voidpf, voidpf stream) {
    return static_cast<Stream*>(stream)->pos;
}

// On failure the position is unchanged.
long seek_stream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    Stream* s = static_cast<Stream*>(stream);
    const uint64_t length = s->source->length;
    uint64_t to;
    if (origin == ZLIB_FILEFUNC_SEEK_SET) {
        to = offset;
    } else if (origin == ZLIB_FILEFUNC_SEEK_CUR || origin == ZLIB_FILEFUNC_SEEK_END) {
        // From the current place or the end the offset is signed: minizip
        // steps back over an extra field it has just copied out.
        uint64_t from = origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos : length;
        int64_t step = static_cast<int64_t>(offset);
        if (step < 0) {
            // INT64_MIN has no positive counterpart, so its size, 2^63, is written out.
            uint64_t back = step == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-step);
            if (back > from) return -1;
            to = from - back;
        } else {
            to = from + static_cast<uint64_t>(step);
            // A sum below `from` has wrapped around.
            if (to < from) return -1;
        }
    } else {
        return -1;
    }
    // Beyond the end is a damaged offset.
    if (to > length) return -1;
    // The end itself is allowed; reading there gives 0 bytes.
    s->pos = to;
    return 0;
}

int close_stream(voidpf, voidpf stream) {
    delete static_cast<Stream*>(stream);
    return 0;
}

int error_stream(voidpf, voidpf stream) {
    return static_cast<Stream*>(stream)->failed ? EIO : 0;
}

}  // namespace

// Stores only the pointer, so `source` must outlive every stream opened through `def`.
void FillZipSourceFunctions(zlib_filefunc64_def* def, const ZipSource* source) {
    def->zopen64_file = open_stream;
    def->zread_file = read_stream;
    def->zwrite_file = write_stream;
    def->ztell64_file = tell_stream;
    def->zseek64_file = seek_stream;
    def->zclose_file = close_stream;
    def->zerror_file = error_stream;
    def->opaque = const_cast<ZipSource*>(source);
}

}  // namespace base
