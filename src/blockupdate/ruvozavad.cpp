#include "blockupdate/ruvozavad.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/logging.h"
#include "blockupdate/blockimg.h"
#include "blockupdate/extract.h"
#include "blockupdate/ota_io.h"
#include "driver/fileutil.h"
#include "driver/pipe.h"
#include "driver/scripts.h"
#include "driver/update_files.h"
#include "driver/volumes.h"

#define RUVOZAVAD "/storage/sdcard1/ruvozavad/"
#define NV_TOOL_DIR RUVOZAVAD "META-INF/com/google/android/"
#define BY_NAME "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/"

const char* const PATH_OF_NVMEREGE = NV_TOOL_DIR "nvmerge";
const char* const PATH_OF_NVCONFIG = NV_TOOL_DIR "nvmerge.cfg";
const char* const PATH_OF_SPLBOOT = RUVOZAVAD "u-boot-spl-16k.bin";
const char* const PATH_OF_UBOOT = RUVOZAVAD "u-boot.bin";
const char* const PATH_OF_SECVM = RUVOZAVAD "secvm.bin";
const char* const PATH_OF_SML = RUVOZAVAD "sml.bin";
const char* const PATH_OF_MOBILEVISOR = RUVOZAVAD "mobilevisor.bin";
const char* const PATH_OF_MVCONFIG = RUVOZAVAD "mvconfig.bin";
const char* const PATH_OF_LTEDSP = RUVOZAVAD "ltedsp.bin";
const char* const PATH_OF_LTETGDSP = RUVOZAVAD "ltetgdsp.bin";
const char* const PATH_OF_LTEMODEM = RUVOZAVAD "ltemodem.bin";
const char* const PATH_OF_PMSYS = RUVOZAVAD "pmsys.bin";
const char* const PATH_OF_LTENVITEM = RUVOZAVAD "ltenvitem.bin";
const char* const PATH_OF_WCNMODEM = RUVOZAVAD "wcnmodem.bin";
const char* const PATH_OF_SYSTEMLIST = RUVOZAVAD "system.transfer.list";
const char* const PATH_OF_SYSTEMDAT = RUVOZAVAD "system.new.dat.br";
const char* const PATH_OF_SYSTEMPATCH = RUVOZAVAD "system.patch.dat";
const char* const PATH_OF_VENDORLIST = RUVOZAVAD "vendor.transfer.list";
const char* const PATH_OF_VENDORDAT = RUVOZAVAD "vendor.new.dat.br";
const char* const PATH_OF_VENDORPATCH = RUVOZAVAD "vendor.patch.dat";
const char* const PATH_OF_BOOTIMG = RUVOZAVAD "boot.img";
const char* const PATH_OF_RECOVERYIMG = RUVOZAVAD "recovery.img";

int package_tiqa_file(const char* src, const char* dst) {
    // The destination opens first, so a work file in /tmp is created (or
    // emptied) even when its source is missing.  A partition is never
    // created: a name missing under /dev would become a regular file that
    // takes the image and reports success.
    int flags = O_WRONLY | O_TRUNC;
    if (strncmp(dst, "/dev/", 5) != 0) flags |= O_CREAT;
    unique_fd out(TEMP_FAILURE_RETRY(ota_open(dst, flags, 0600)));
    if (out.get() == -1) return 1;
    unique_fd in(ota_open_source(src));
    if (in.get() == -1) return 1;

    // The full 64-bit size: an image past 4 GiB must not be cut to its low
    // 32 bits and copied short.
    off64_t here = lseek64(in.get(), 0, SEEK_CUR);
    off64_t length = here == -1 ? -1 : lseek64(in.get(), 0, SEEK_END);
    if (length == -1 || lseek64(in.get(), here, SEEK_SET) == -1) return 2;

    // A partition too small for the image keeps what it holds: filled up to
    // its end it would hold the start of a wrong image.  Without a size
    // from the device the copy finds its end by writing.
    struct stat st;
    if (fstat(out.get(), &st) == 0 && S_ISBLK(st.st_mode)) {
        int64_t room = fd_size(out.get());
        if (room >= 0 && static_cast<uint64_t>(length) > static_cast<uint64_t>(room)) {
            LOG(ERROR) << src << " of " << length << " bytes does not fit " << dst << " of " << room
                       << " bytes";
            return 2;
        }
    }

    if (blockupdate::ExtractFileToFile(in.get(), static_cast<uint64_t>(length), 0, out.get()) != 0) {
        return 2;
    }
    if (ota_fsync(out.get()) == -1) return 2;
    int dst_closed = ota_close(out);
    int src_closed = ota_close(in);
    return dst_closed == 0 && src_closed == 0 ? 0 : 2;
}

namespace {

// Runs the steps in their fixed order and remembers whether one that had
// something to do failed.
class Sequence {
  public:
    void Copy(const char* src, const char* dst) {
        // A missing image is not part of this package; a present one that
        // does not reach its destination is a failed update.
        bool present = is_update_file(src);
        if (package_tiqa_file(src, dst) != 0 && present) failed_ = true;
    }
    void Update(const char* device, const char* list, const char* new_data, const char* patch) {
        if (BlockImageUpdate(device, list, new_data, patch) != 0) failed_ = true;
    }
    bool failed() const { return failed_; }

  private:
    bool failed_ = false;
};

}  // namespace

int RuvoZavadUpdate() {
    print_msg("RuvoZavadUpdate.\n");
    ensure_path_unmounted("/system");
    ensure_path_unmounted("/vendor");

    Sequence s;
    s.Copy(PATH_OF_NVMEREGE, "/tmp/nvmerge");
    s.Copy(PATH_OF_NVCONFIG, "/tmp/nvmerge.cfg");
    s.Copy(PATH_OF_SPLBOOT, "/dev/block/mmcblk0boot0");
    s.Copy(PATH_OF_SPLBOOT, "/dev/block/mmcblk0boot1");
    s.Copy(PATH_OF_UBOOT, BY_NAME "uboot");
    s.Copy(PATH_OF_UBOOT, BY_NAME "uboot_bak");
    s.Copy(PATH_OF_SECVM, BY_NAME "secvm");
    s.Copy(PATH_OF_SML, BY_NAME "sml");
    s.Copy(PATH_OF_SML, BY_NAME "sml_bak");
    s.Copy(PATH_OF_MOBILEVISOR, BY_NAME "mobilevisor");
    s.Copy(PATH_OF_MVCONFIG, BY_NAME "mvconfig");
    s.Copy(PATH_OF_LTEDSP, BY_NAME "l_ldsp");
    s.Copy(PATH_OF_LTETGDSP, BY_NAME "l_tgdsp");
    s.Copy(PATH_OF_LTEMODEM, BY_NAME "l_modem");
    s.Copy(PATH_OF_PMSYS, BY_NAME "pm_sys");
    s.Copy(PATH_OF_LTENVITEM, "/tmp/ltenvitem.bin");
    // What the tool makes of the NV partitions is its own business; its
    // status tells nothing about the images.
    TiqaRunProgram("/tmp/nvmerge", "/tmp/nvmerge.cfg", BY_NAME "l_fixnv1", BY_NAME "l_fixnv2",
                   "/tmp/ltenvitem.bin", "0xc8000");
    s.Copy(PATH_OF_WCNMODEM, BY_NAME "wcnmodem");
    s.Update(BY_NAME "system", PATH_OF_SYSTEMLIST, PATH_OF_SYSTEMDAT, PATH_OF_SYSTEMPATCH);
    s.Update(BY_NAME "vendor", PATH_OF_VENDORLIST, PATH_OF_VENDORDAT, PATH_OF_VENDORPATCH);
    s.Copy(PATH_OF_BOOTIMG, BY_NAME "boot");
    s.Copy(PATH_OF_RECOVERYIMG, BY_NAME "recovery");

    ensure_path_mounted("/system");
    ensure_path_mounted("/vendor");
    return s.failed() ? 1 : 0;
}
