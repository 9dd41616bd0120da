// Files and folders taken from the update medium, and the volumes the steps
// write to.  A stick may carry anything, so a source is used only when it is
// what the step expects: a symbolic link is never followed, and a FIFO or a
// device node is never opened for reading (the open would block for ever, or
// read one of the unit's devices).  Update media are FAT or exFAT, which have
// none of these, so a correct stick never meets these rules.
#pragma once

#include <stdio.h>

#include <string>

enum class SourceKind {
    Missing,
    File,       // a regular file
    Directory,  // a directory, not a link to one
    Other,      // a symbolic link, FIFO, socket or device node
};

// What `path` is, without following a link.  Other is told on the console
// ("<path>: not a regular file or folder, ignored").
SourceKind update_source_kind(const char* path);
bool is_update_file(const char* path);
bool is_update_dir(const char* path);
// A regular file or a real folder: what a probe of the update root counts
// as present (anything else is told, as above, and counts as absent).
bool is_update_source(const char* path);

// Opens a regular file of the update medium for reading, close-on-exec.  It
// is opened without blocking and without following a link, and used only
// when fstat of the open descriptor shows a regular file; anything else is
// closed and counts as missing (-1, errno ENOENT for a missing file, EINVAL
// otherwise, with the console line above).  The descriptor is blocking again
// when returned.
int open_update_file(const char* path);
// The same, opened for reading and writing (the MCU step opens its image so).
int open_update_file_rw(const char* path);
// The same as a stdio stream ("rb").
FILE* fopen_update_file(const char* path);

// Tree copies from the update medium, made here rather than by the shell's
// cp, which would copy a link as a link (a later run then writes through
// it), recreate FIFOs and device nodes, or follow a link named as the
// source.  Only folders and regular files are copied; every other entry is
// left out with the console line above.  A link (or FIFO, socket, device
// node) found where the copy puts a folder or a file is removed first,
// never followed or opened.  New files and folders take the source's
// permission bits less the umask, existing files keep theirs (as cp without
// -p).  An entry that cannot be copied fails the copy, the rest is still
// copied; 0, or 1 after a failure (told on the console).
//
// The folder (or regular file) `src` as `dst`: cp -rf SRC DST, with DST the
// path of the copy itself.
int copy_update_tree(const char* src, const char* dst);
// What the folder `src` holds, into the folder `dst_dir`, names beginning
// with "." excepted: cp -rf SRC/* DST as the shell expands it.  A folder
// with no such entry fails (1), as the unexpanded pattern does.
int copy_update_entries(const char* src, const char* dst_dir);

// One file put in place of another only when complete, for the copies
// whose target must never be left cut or empty (a full volume, a read
// error on the stick, a power cut): the bytes of the regular file `src`
// (opened as open_update_file opens it) go to "<dst>.tmp" in dst's folder
// (one left by an earlier run is replaced, never written through), are
// flushed, take the owner, group, mode and label of the regular file at
// `dst` when there is one (else the source's permission bits less the
// umask), and the copy is renamed over `dst`; a link or node at `dst` is
// replaced, never followed.  It needs room for the new file beside the old
// one.  Any failure (reading the old label included, though a volume that
// keeps no labels is none) removes "<dst>.tmp" and leaves `dst` as it was;
// 0, or 1 (told on the console).
int replace_file(const char* src, const char* dst);
// The same for the content copies (settings, config.txt, zeq.prop, the
// logo copies): when "<dst>.tmp" runs out of room and `dst` is a regular
// file, the old file is rewritten in place instead, its room reserved
// before a byte changes (no room: it stays as it was, and 1).  Owner, mode
// and label stay, since it is the same file; a power cut during the rewrite
// can leave it mixed.  Not for a backup or its restore, where a mixed file
// could later be put over a good one.
int replace_file_or_rewrite(const char* src, const char* dst);
// The same as replace_file with `bytes` as the new content (a new file gets
// mode 0644 less the umask).
int replace_file_with_bytes(const char* dst, const std::string& bytes);

// The regular file `path` (a link is not followed) whole into `bytes`, when
// it holds at most `limit` bytes; false (and `bytes` empty) otherwise.
bool read_file_upto(const char* path, size_t limit, std::string* bytes);

// Whether `a` and `b` are regular files (links not followed) with the same
// bytes.
bool same_file_bytes(const char* a, const char* b);

// Mounts the volume that holds `path` before a step writes below it, so that
// nothing lands in the ramdisk's bare mount point.  0, or -1 with a console
// line naming the path.
int mount_target_volume(const char* path);
