#include "platform/fs_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/logging.h"
#include "base/parseint.h"
#include "base/strings.h"
#include "base/unique_fd.h"

#include "platform/block.h"
#include "platform/format_tools.h"
#include "platform/shell.h"

namespace {

constexpr const char* kDefaultFstab = "/etc/recovery.fstab";
constexpr uint64_t kCryptFooterSize = 16384;

struct MountFlag {
    const char* name;
    unsigned long bit;
};

// "rw" and "defaults" carry no bit but must be listed, or they would be taken for unknown words
// and passed on as mount data.
constexpr MountFlag kMountFlags[] = {
        {"noatime", MS_NOATIME},   {"noexec", MS_NOEXEC},         {"nosuid", MS_NOSUID},
        {"nodev", MS_NODEV},       {"nodiratime", MS_NODIRATIME}, {"ro", MS_RDONLY},
        {"rw", 0},                 {"remount", MS_REMOUNT},       {"bind", MS_BIND},
        {"rec", MS_REC},           {"unbindable", MS_UNBINDABLE}, {"private", MS_PRIVATE},
        {"slave", MS_SLAVE},       {"shared", MS_SHARED},         {"sync", MS_SYNCHRONOUS},
        {"dirsync", MS_DIRSYNC},   {"relatime", MS_RELATIME},     {"strictatime", MS_STRICTATIME},
        {"lazytime", MS_LAZYTIME}, {"mand", MS_MANDLOCK},         {"defaults", 0},
};

// Gives null rather than an empty string, so "no options" and "no key location" can be tested as
// null. The copy is released by free_rec.
char* dup_or_null(const std::string& s) {
    return s.empty() ? nullptr : strdup(s.c_str());
}

// mnt_flags: known words become MS_* bits, the rest is handed to mount(2)
// as its data, comma-joined in their order.
void parse_mount_flags(const std::string& field, fstab_rec* rec) {
    std::string options;
    for (const std::string& word : base::Split(field, ",")) {
        if (word.empty()) continue;
        bool known = false;
        for (const MountFlag& f : kMountFlags) {
            if (word == f.name) {
                rec->flags |= f.bit;
                known = true;
                break;
            }
        }
        if (!known) {
            if (!options.empty()) options += ',';
            options += word;
        }
    }
    rec->fs_options = dup_or_null(options);
}

bool parse_size(const std::string& text, unsigned int* out) {
    return base::ParseUint(text, out);
}

bool parse_fs_mgr_flags(const std::string& field, fstab_rec* rec) {
    for (const std::string& word : base::Split(field, ",")) {
        if (word.empty() || word == "defaults") continue;
        size_t eq = word.find('=');
        std::string key = word.substr(0, eq);
        std::string arg = eq == std::string::npos ? "" : word.substr(eq + 1);
        bool ok = true;
        if (key == "wait") {
            rec->fs_mgr_flags |= MF_WAIT;
        } else if (key == "check") {
            rec->fs_mgr_flags |= MF_CHECK;
        } else if (key == "formattable") {
            rec->fs_mgr_flags |= MF_FORMATTABLE;
        } else if (key == "recoveryonly") {
            rec->fs_mgr_flags |= MF_RECOVERYONLY;
        } else if (key == "encryptable" || key == "forceencrypt" || key == "forcefdeorfbe") {
            rec->fs_mgr_flags |= key == "encryptable"    ? MF_CRYPT
                                 : key == "forceencrypt" ? MF_FORCECRYPT
                                                         : MF_FORCEFDEORFBE;
            free(rec->key_loc);
            rec->key_loc = dup_or_null(arg);
            ok = !arg.empty();
        } else if (key == "length") {
            rec->fs_mgr_flags |= MF_LENGTH;
            ok = base::ParseInt(arg, &rec->length);
        } else if (key == "eraseblk") {
            ok = parse_size(arg, &rec->erase_blk_size);
        } else if (key == "logicalblk") {
            ok = parse_size(arg, &rec->logical_blk_size);
        } else {
            LOG(WARNING) << "fstab: ignoring unknown flag \"" << word << "\"";
        }
        if (!ok) {
            LOG(ERROR) << "fstab: bad value in flag \"" << word << "\"";
            return false;
        }
    }
    return true;
}

// Frees the strings only; the record itself is a slot in the table's array. Fields never filled
// are null, which free accepts.
void free_rec(fstab_rec* rec) {
    free(rec->blk_device);
    free(rec->mount_point);
    free(rec->fs_type);
    free(rec->fs_options);
    free(rec->key_loc);
}

// Growing the array may move it, so every fstab_rec pointer obtained earlier is invalid after this
// call.
fstab_rec* append_rec(fstab* table) {
    void* grown = realloc(table->recs, sizeof(fstab_rec) * (table->num_entries + 1));
    // A failed realloc leaves the old array intact and still owned by the table, so the caller can
    // go on using or free it.
    if (grown == nullptr) return nullptr;
    table->recs = static_cast<fstab_rec*>(grown);
    fstab_rec* rec = &table->recs[table->num_entries++];
    // realloc does not clear the new slot. Zeroing it lets free_rec run on a record that was only
    // partly filled.
    memset(rec, 0, sizeof(*rec));
    return rec;
}

int run_formatter(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    // argv borrows the characters of `args`, which must stay unchanged until run_program returns.
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int status = run_program(argv.data());
    // Success needs a normal exit with status 0; death by a signal or a failure to run counts as
    // an error.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LOG(ERROR) << args[0] << " failed (wait status " << status << ")";
        return -1;
    }
    return 0;
}

}  // namespace

struct fstab* fs_mgr_read_fstab(const char* path) {
    std::string content;
    if (path == nullptr || !base::ReadFileToString(path, &content)) {
        PLOG(ERROR) << "cannot read fstab " << (path ? path : "(null)");
        return nullptr;
    }
    fstab* table = static_cast<fstab*>(calloc(1, sizeof(fstab)));
    if (table == nullptr) return nullptr;
    table->fstab_filename = strdup(path);

    int line_no = 0;
    for (const std::string& raw : base::Split(content, "\n")) {
        ++line_no;
        std::string line = base::Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        for (const std::string& c : base::Split(line, " \t")) {
            if (!c.empty()) cols.push_back(c);
        }
        if (cols.size() != 5) {
            LOG(ERROR) << "fstab " << path << " line " << line_no << ": expected 5 columns, got "
                       << cols.size();
            fs_mgr_free_fstab(table);
            return nullptr;
        }
        fstab_rec* rec = append_rec(table);
        if (rec == nullptr) {
            fs_mgr_free_fstab(table);
            return nullptr;
        }
        rec->blk_device = strdup(cols[0].c_str());
        rec->mount_point = strdup(cols[1].c_str());
        rec->fs_type = strdup(cols[2].c_str());
        parse_mount_flags(cols[3], rec);
        if (!parse_fs_mgr_flags(cols[4], rec)) {
            LOG(ERROR) << "fstab " << path << " line " << line_no << " is malformed";
            fs_mgr_free_fstab(table);
            return nullptr;
        }
    }
    return table;
}

struct fstab* fs_mgr_read_fstab_default() {
    return fs_mgr_read_fstab(kDefaultFstab);
}

// The strings go first, since they are reached through the array, and the array before the table
// that points to it.
void fs_mgr_free_fstab(struct fstab* table) {
    if (table == nullptr) return;
    for (int i = 0; i < table->num_entries; ++i) free_rec(&table->recs[i]);
    free(table->recs);
    free(table->fstab_filename);
    free(table);
}

int fs_mgr_add_entry(struct fstab* table, const char* mount_point, const char* fs_type,
                     const char* blk_device) {
    if (table == nullptr || mount_point == nullptr || fs_type == nullptr ||
        blk_device == nullptr) {
        return -1;
    }
    fstab_rec* rec = append_rec(table);
    if (rec == nullptr) return -1;
    rec->mount_point = strdup(mount_point);
    rec->fs_type = strdup(fs_type);
    rec->blk_device = strdup(blk_device);
    if (!rec->mount_point || !rec->fs_type || !rec->blk_device) {
        // Takes the half-made entry back: its strings are freed and the count drops, so the slot
        // is neither seen by lookups nor freed twice, and the next append reuses it.
        free_rec(rec);
        table->num_entries--;
        return -1;
    }
    return 0;
}

// Table order decides, not the longest match: with /data listed before /data/media,
// "/data/media/0" finds /data. The result points into the table and lasts until an entry is added
// or the table is freed.
struct fstab_rec* fs_mgr_get_entry_for_mount_point(struct fstab* table, const char* path) {
    if (table == nullptr || path == nullptr) return nullptr;
    for (int i = 0; i < table->num_entries; ++i) {
        const char* mp = table->recs[i].mount_point;
        if (mp == nullptr) continue;
        size_t len = strlen(mp);
        // The character after the prefix must end a path component: for mount point "/data" (len
        // 5), "/data/x" has '/' at index 5 and matches, while "/database" has 'b' and does not.
        if (strncmp(path, mp, len) == 0 && (path[len] == '\0' || path[len] == '/')) {
            return &table->recs[i];
        }
    }
    return nullptr;
}

int fs_mgr_is_encryptable(const struct fstab_rec* rec) {
    return (rec->fs_mgr_flags & (MF_CRYPT | MF_FORCECRYPT | MF_FORCEFDEORFBE)) != 0;
}

int fs_mgr_is_formattable(const struct fstab_rec* rec) {
    return (rec->fs_mgr_flags & MF_FORMATTABLE) != 0;
}

int fs_mgr_do_format(struct fstab_rec* rec, bool reserve_crypt_footer) {
    if (rec == nullptr || rec->blk_device == nullptr || rec->fs_type == nullptr) return -1;
    const std::string type = rec->fs_type;
    const char* tool = nullptr;
    if (type == "ext4") {
        tool = platform_mke2fs_path();
    } else if (type == "f2fs") {
        tool = platform_mkfs_f2fs_path();
    }
    if (tool == nullptr) {
        LOG(ERROR) << "fs_mgr_do_format: cannot make " << type << " on " << rec->blk_device;
        return -1;
    }

    // With a crypt footer the file system stops 16 KiB before the end.
    std::string size_arg;
    if (reserve_crypt_footer) {
        base::unique_fd fd(open(rec->blk_device, O_RDONLY | O_CLOEXEC));
        uint64_t size = fd < 0 ? 0 : get_file_size(fd);
        if (size <= kCryptFooterSize) {
            LOG(ERROR) << "fs_mgr_do_format: no room for a crypt footer on " << rec->blk_device;
            return -1;
        }
        size -= kCryptFooterSize;
        // mke2fs counts 4096-byte blocks, mkfs.f2fs 512-byte sectors.
        size_arg = std::to_string(type == "ext4" ? size / 4096 : size / 512);
    }

    LOG(INFO) << "formatting " << rec->blk_device << " as " << type;
    std::vector<std::string> args;
    if (type == "ext4") {
        args = {tool, "-F", "-q", "-t", "ext4", "-b", "4096", rec->blk_device};
    } else {
        args = {tool, "-f", rec->blk_device};
    }
    if (!size_arg.empty()) args.push_back(size_arg);
    return run_formatter(args);
}
