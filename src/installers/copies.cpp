#include "installers/copies.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "driver/fileutil.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "platform/clock.h"
#include "platform/shell.h"

namespace {

constexpr int32_t kOemReserveKb = 102400;    // 100 MiB
constexpr int32_t kDataReserveKb = 0x180000;  // 1.5 GiB

const char kMedia[] = "/data/media/";
const char kMediaUser[] = "/data/media/0/";
const char kProd[] = "/data/media/0/prod/";

using SourcePath = char[100];

// The update root, "/" and `name`; left empty when it does not fit, which
// the steps then treat as a missing source.
void source_path(SourcePath& path, const char* name) {
    // snprintf returns the length the whole path would have, so 100 or more means it was cut: at
    // most 99 characters fit beside the NUL.
    int n = snprintf(path, sizeof(SourcePath), "%s/%s", USB_PATCH, name);
    if (n >= 0 && static_cast<size_t>(n) < sizeof(SourcePath)) return;
    printf("%s/%s: path too long\n", USB_PATCH, name);
    path[0] = '\0';
}

// A regular file or a real folder; a link, FIFO or device node on the stick
// counts as missing (and is told).
bool exists(const char* path) { return path[0] != '\0' && is_update_source(path); }


// /oem counts as -1 KB free when it cannot be queried, and also when its
// volume could not be mounted: the ramdisk's bare folder is no place for
// the copy, so the space rule refuses it.
int32_t oem_free(bool mounted) {
    int32_t kb = -1;
    return measure_free("/oem", &kb) && mounted ? kb : -1;
}

// The /data rule of the videos and the navigation data; false (told, after
// a wait) when the source does not fit, or /data is not mounted.
bool data_fits(bool mounted, uint32_t size, int32_t* free_space) {
    *free_space = 0;
    bool measured = measure_free("/data", free_space) && mounted;
    switch (data_room(measured, *free_space, size)) {
        case DataRoom::Enough:
            return true;
        case DataRoom::Short:
            print_qmvmsg(8, "%s%s", used_str[19], used_str[18]);
            break;
        case DataRoom::UnderReserve:
            print_qmvmsg(8, "%s%s%s", used_str[19], used_str[20], used_str[18]);
            break;
    }
    sleep_seconds(2);
    return false;
}

void not_found() { print_qmvmsg(8, "%s", used_str[15]); }

// "%s%s(%s)" with the step's two words and OK or fail.
void close_menu(int first, int second, bool ok) {
    changeHeader("%s%s(%s)", used_str[first], used_str[second], used_str[ok ? 9 : 10]);
}

// A step around its worker: builds the source path of `name`, opens the
// menu line of messages `first` and `second` ending in `dots`, sends the
// start line (when there is one), runs the worker and closes the line.
// 0, or `failed` when the worker failed.
int copy_step(const char* name, int first, int second, const char* dots, const char* start,
              int (*worker)(const char*), int failed) {
    SourcePath path;
    source_path(path, name);
    addHeader("%s%s%s", used_str[first], used_str[second], dots);
    if (start != nullptr) print_msg("%s", start);
    // Each non-zero code of the worker, such as 2 for a missing source or 3 for a failed command,
    // becomes the same `failed` here.
    bool ok = worker(path) == 0;
    close_menu(first, second, ok);
    return ok ? 0 : failed;
}

}  // namespace

// The cut to 32 bits comes before the halving: -1 becomes 0xFFFFFFFF and then 0x7FFFFFFF KB, while
// 9 blocks (4.5 KB) round down to 4.
uint32_t size_kb(int64_t blocks) { return static_cast<uint32_t>(blocks) >> 1; }

int32_t free_kb(uint64_t free_blocks, uint64_t block_size) {
    // Multiplying before dividing keeps block sizes that are not whole KB right: 3 blocks of 1000
    // bytes are 3000 / 1024 = 2 KB, where dividing the block size first would give 0.
    return static_cast<int32_t>(free_blocks * block_size / 1024);
}

bool measure_free(const char* mount_point, int32_t* kb) {
    struct statfs sf;
    if (statfs(mount_point, &sf) != 0) {
        printf("failed to statfs %s: %s\n", mount_point, strerror(errno));
        return false;
    }
    *kb = free_kb(sf.f_bfree, sf.f_bsize);
    return true;
}

bool oem_has_room(int32_t free, uint32_t size) {
    // Both sides are widened to 64 bits because size plus the reserve can pass the 32-bit range.
    // With size 10 the limit is 102410 KB, and exactly that much is enough.
    return static_cast<int64_t>(free) >= static_cast<int64_t>(size) + kOemReserveKb;
}

bool mcu_has_room(int32_t free, int64_t blocks) {
    // The blocks are 512 bytes, so three quarters of their count in KB is one and a half times the
    // source's size: 100 blocks hold 50 KB and need 75. A count of -1 turns into 3221225469 KB,
    // more than `free` can hold, so a failed measurement is refused.
    return static_cast<int64_t>(free) >= 3 * static_cast<int64_t>(static_cast<uint32_t>(blocks) / 4);
}

DataRoom data_room(bool measured, int32_t free, uint32_t size) {
    // This test has to come first: it guarantees that the subtraction below does not go negative,
    // and it catches a negative `free` as well.
    if (!measured || static_cast<int64_t>(size) > free) return DataRoom::Short;
    if (static_cast<int64_t>(free) - size < kDataReserveKb) return DataRoom::UnderReserve;
    return DataRoom::Enough;
}

// A failed measurement of -1 is 4294967295 as unsigned, so it is not taken for an empty folder and
// falls to the space rule instead.
bool navi_is_empty(int64_t blocks) { return static_cast<uint32_t>(blocks) <= 9; }

int UpdateAnimation(const char* path) {
    printf("UpdateAnimation ....... ");
    char cmd[256];
    snprintf(cmd, sizeof(cmd), "cp -rf %s  %s/bootanimation.zip", path, "/oem/media");
    if (!exists(path)) {
        not_found();
        return 2;
    }
    const bool mounted = mount_target_volume("/oem/media/bootanimation.zip") == 0;
    const uint32_t size = size_kb(getdirsize(path));
    const int32_t free_space = oem_free(mounted);
    if (!oem_has_room(free_space, size)) {
        print_qmvmsg(8, "%s", used_str[4]);
        return 1;
    }
    print_msg("filesize: %d k ,freesize:%d k \n", static_cast<int>(size), free_space);
    if (access("/oem/media", F_OK) != 0) sh_system("mkdir /oem/media");
    printf("UpdateAnimation ......%s \n", cmd);
    print_msg("  copy bootanimation file ......");
    // Never a cut animation in place of the old one; a folder of that name
    // is the tree copy it always was.
    int status = is_update_dir(path) ? copy_update_tree(path, "/oem/media/bootanimation.zip")
                                     : replace_file(path, "/oem/media/bootanimation.zip");
    status |= chmod("/oem/media/bootanimation.zip", 0644);
    print_msg("copy bootanimation file ...... done\n");
    return status;
}

int CheckAndUpdateAnimation() {
    SourcePath path;
    source_path(path, "bootanimation.zip");
    addHeader("%s%s ...", used_str[12], used_str[11]);
    print_msg("start update bootanimation.zip!\n");
    if (UpdateAnimation(path) != 0) {
        close_menu(12, 11, false);
        print_qmvmsg(8, "start update bootanimation fail!\n");
        return 1;
    }
    close_menu(12, 11, true);
    return 0;
}

int CopyOem(const char* path) {
    if (!exists(path)) {
        printf("copy oem ...... file not found !");
        not_found();
        return 2;
    }
    const bool mounted = mount_target_volume("/oem/oem") == 0;
    if (!oem_has_room(oem_free(mounted), size_kb(getdirsize(path)))) {
        print_qmvmsg(8, "%s", used_str[4]);
        sleep_seconds(5);
        return 2;
    }
    // /oem exists, so the folder lands as /oem/oem.
    printf(" copy oem......");
    int copied = copy_update_tree(path, "/oem/oem");
    int moded = sh_system("chmod -R 755  /oem/oem");
    if (copied != 0 || moded != 0) {
        printf("copy oem......    error!");
        return 3;
    }
    printf("copy oem......    done");
    print_msg("copy oem done!\n");
    return 0;
}

int CheckAndCopyOem() {
    return copy_step("oem", 13, 14, " ...", "start copy oem! \n", CopyOem, 1);
}

int CopyMcu(const char* path) {
    printf("start copy mcu! ");
    // The removal must reach the volume, never the ramdisk's bare /oem.
    const bool mounted = mount_target_volume("/oem/mcu") == 0;
    // The installed images go first, whatever follows.
    if (mounted) sh_system("rm -rf  /oem/mcu");
    if (!exists(path)) {
        printf("/mcu not found!");
        not_found();
        return 2;
    }
    if (!mcu_has_room(oem_free(mounted), getdirsize(path))) {
        print_qmvmsg(8, "%s", used_str[4]);
        sleep_seconds(5);
        return 2;
    }
    int copied = copy_update_tree(path, "/oem/mcu");
    int moded = sh_system("chmod -R 755 /oem/mcu");
    if (copied != 0 || moded != 0) print_qmvmsg(8, "%s", used_str[6]);
    print_msg("copy mcu ......    done\n");
    return copied | moded;
}

int CheckAndCopyMcu() {
    return copy_step("mcu", 13, 16, " ...", "start copy internal mcu! \n", CopyMcu, 1);
}

int CopyVideoAndAudio(const char* path) {
    printf("start copy VaudioShow! ");
    if (!exists(path)) {
        not_found();
        return 2;
    }
    const bool mounted = mount_target_volume("/data/media/0/VaudioShow") == 0;
    const uint32_t size = size_kb(getdirsize(path));
    int32_t free_space;
    if (!data_fits(mounted, size, &free_space)) return 2;
    print_msg("filesize: %d k ,freesize :%d k \n", static_cast<int>(size), free_space);
    print_msg("copy videoshow ...... ");
    int copied = copy_update_tree(path, "/data/media/0/VaudioShow");
    int moded = sh_system("chmod -R 777 /data/media/0/VaudioShow/");
    if (copied != 0 || moded != 0) {
        print_qmvmsg(8, "%s", used_str[6]);
        return 3;
    }
    print_msg("copy VaudioShow ......    done\n");
    return 0;
}

int CheckAndCopyVideos() {
    return copy_step("VaudioShow", 13, 17, " ......", "start copy video audio! \n",
                     CopyVideoAndAudio, 1);
}

namespace {

// One file copied and given its mode: the menu line of messages 13 and
// `word`, the start line, then `prepare` (folders, the copy's own line),
// the copy and the mode command.  The menu line tells the outcome; the
// step's result is 0 either way.
void copy_one_file(const char* name, int word, const char* start, void (*prepare)(),
                   const char* target, const char* mode_cmd, const char* done) {
    SourcePath path;
    source_path(path, name);
    addHeader("%s%s ......", used_str[13], used_str[word]);
    print_msg("%s", start);
    if (!exists(path)) {
        not_found();
        close_menu(13, word, false);
        return;
    }
    // Never into the ramdisk's bare /oem or /data.
    if (mount_target_volume(target) != 0) {
        print_qmvmsg(8, "%s", used_str[6]);
        close_menu(13, word, false);
        return;
    }
    prepare();
    // One file, as cp without -r: a folder of that name is not copied.  The
    // old file goes only for a complete new one, or, on a volume too full
    // for both, is rewritten in place once its room is taken.
    int copied = 1;
    if (is_update_file(path)) {
        copied = replace_file_or_rewrite(path, target);
    } else {
        printf("%s: a folder, not copied\n", path);
    }
    int moded = sh_system(mode_cmd);
    if (copied != 0 || moded != 0) {
        print_qmvmsg(8, "%s", used_str[6]);
        close_menu(13, word, false);
    } else {
        print_msg("%s", done);
        close_menu(13, word, true);
    }
}

void make_prod_folder() {
    // mkdir makes one level at a time, so the parent comes first. Its result is ignored: a
    // /data/media that already exists just makes the first call fail.
    if (access(kMediaUser, F_OK) != 0) {
        mkdir(kMedia, 0770);
        mkdir(kMediaUser, 0770);
    }
    if (access(kProd, F_OK) != 0) {
        mkdir(kProd, 0777);
        // The mode given to mkdir is reduced by the process's umask; chmod sets the full 0777.
        chmod(kProd, 0777);
    }
    printf(" copy SettingsConfig ......");
}

}  // namespace

int CheckAndCopySettingcfg() {
    copy_one_file("SettingsConfig", 40, "start copy SettingsConfig! \n", make_prod_folder,
                  "/data/media/0/prod/SettingsConfig",
                  "chmod  666  /data/media/0/prod/SettingsConfig",
                  "copy SettingsConfig ......    done\n");
    return 0;
}

int CheckAndCopyConfig() {
    copy_one_file(
            "config.txt", 21, "start copy config.txt! \n", [] { printf(" copy config.txt ......"); },
            "/oem/app/config.txt", "chmod  644  /oem/app/config.txt",
            "copy config.txt ......    done\n");
    return 0;
}

int CheckAndCopyProp() {
    copy_one_file(
            "qmvprop/zeq.prop", 22, "start update zeq.prop! \n",
            [] { print_msg(" copy zeq.prop......"); }, "/oem/app/zeq.prop",
            "chmod  644  /oem/app/zeq.prop", "copy zeq.prop......    done\n");
    sleep_seconds(2);
    return 0;
}

int CopyNaviFiles(const char* path) {
    print_msg("start copy NaviDatatmp! \n");
    if (!exists(path)) {
        not_found();
        return 1;
    }
    const int64_t blocks = getdirsize(path);
    if (navi_is_empty(blocks)) {
        print_qmvmsg(8, "%s", used_str[25]);
        sleep_seconds(2);
        return 1;
    }
    const bool mounted = mount_target_volume("/data/media/0/") == 0;
    const uint32_t size = size_kb(blocks);
    int32_t free_space;
    if (!data_fits(mounted, size, &free_space)) return 2;
    print_msg("filesize : %d k ,freesize : %d k \n", static_cast<int>(size), free_space);

    // "/*" copies what the folder holds, not the folder itself (names
    // beginning with "." excepted, as the shell expands it).
    char cmd[256];
    int copied, moded;
    if (access(kMediaUser, F_OK) == 0) {
        print_msg("copy NaviDatatmp :");
        snprintf(cmd, sizeof(cmd), "cp -rf %s/* /data/media/0", path);
        print_msg("%s", cmd);
        copied = copy_update_entries(path, "/data/media/0");
        if (copied != 0) print_qmvmsg(8, "copy NaviDatatmp  copy error!\n");
        moded = sh_system("chmod -R 777 /data/media/0/");
    } else {
        mkdir(kMedia, 0770);
        print_msg("copy NaviDatatmp");
        copied = copy_update_entries(path, "/data/media/");
        if (copied != 0) print_qmvmsg(8, "copy NaviDatatmp  copy fail!\n");
        moded = sh_system("chmod -R 777 /data/media/");
        if (moded != 0) print_qmvmsg(8, "copy NaviDatatmp  chmod fail!\n");
    }
    if (copied != 0 || moded != 0) {
        print_qmvmsg(8, "copy NaviDatatmp ...... fail!\n");
        return 3;
    }
    return 0;
}

int CheckAndCopyNavi() {
    print_msg("copy files in %s ...\n", "NaviDatatmp");
    // The worker sends the start line.
    return copy_step("NaviDatatmp", 13, 24, " ...", nullptr, CopyNaviFiles, 2);
}
