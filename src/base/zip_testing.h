// Test archives made by outside writers (Python's zipfile, Debian's zip),
// never by code of ours.
#pragma once

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

namespace base::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Runs a program (no shell) and gives its exit status, -1 when it did not run.
inline int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Writes the data of `entries` as files under a new folder: named by the
// entry's place ("0", "1", ...), or with `as_named` by the entry's name
// (then names ending in "/" are folders, and a name that would leave the
// folder fails).  The folder's path, or empty on failure.
inline std::string WriteEntries(const ZipEntries& entries, bool as_named) {
    char folder[] = "/tmp/zipsrc-XXXXXX";
    if (mkdtemp(folder) == nullptr) return "";
    bool ok = true;
    for (size_t i = 0; i < entries.size() && ok; i++) {
        const auto& [name, data] = entries[i];
        std::string at = std::string(folder) + "/" + (as_named ? name : std::to_string(i));
        if (as_named) {
            ok = !name.empty() && name[0] != '/' && ("/" + name + "/").find("/../") == std::string::npos;
            for (size_t slash = at.find('/', strlen(folder) + 1); ok && slash != std::string::npos;
                 slash = at.find('/', slash + 1)) {
                mkdir(at.substr(0, slash).c_str(), 0755);
            }
            if (name.back() == '/') continue;
        }
        FILE* f = ok ? fopen(at.c_str(), "wb") : nullptr;
        ok = ok && f != nullptr && fwrite(data.data(), 1, data.size(), f) == data.size();
        if (f != nullptr) ok = fclose(f) == 0 && ok;
    }
    if (!ok) {
        RunProgram({"/bin/rm", "-rf", folder});
        return "";
    }
    return folder;
}

// Python's zipfile writes `entries` in order; names ending in "/" are
// folders (mode 0755, files 0644).  `options`: "stored" (else deflated),
// "zip64" (zip64 local headers), "stream" (written to a pipe, so every entry
// gets a data descriptor), "comment" (an archive comment).  True when
// Python succeeded.
inline bool MakeZipWithPython(const std::string& path, const ZipEntries& entries,
                              const std::string& options = "") {
    static const char kScript[] = R"(
import sys, zipfile
path, options = sys.argv[1], sys.argv[2].split(",")
method = zipfile.ZIP_STORED if "stored" in options else zipfile.ZIP_DEFLATED
out = open(path, "wb")
if "stream" in options:
    import os
    r, w = os.pipe()
    if os.fork() == 0:
        os.close(w)
        with os.fdopen(r, "rb") as src:
            out.write(src.read())
        os._exit(0)
    os.close(r)
    target = os.fdopen(w, "wb")
else:
    target = out
with zipfile.ZipFile(target, "w", method) as z:
    if "comment" in options:
        z.comment = b"made for a test"
    folder = sys.argv[3]
    for i, name in enumerate(sys.argv[4:]):
        info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
        info.compress_type = method
        info.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
        with open("%s/%d" % (folder, i), "rb") as src:
            data = src.read()
        with z.open(info, "w", force_zip64="zip64" in options) as f:
            f.write(data)
target.close()
if "stream" in options:
    os.wait()
out.close()
)";
    std::string folder = WriteEntries(entries, false);
    if (folder.empty()) return false;
    std::vector<std::string> args = {"/usr/bin/python3", "-c", kScript, path, options, folder};
    for (const auto& entry : entries) args.push_back(entry.first);
    bool ok = RunProgram(args) == 0;
    RunProgram({"/bin/rm", "-rf", folder});
    return ok;
}

// Debian's zip packs `entries` (written into a fresh folder first; names
// ending in "/" are folders; names that leave the folder are refused) in
// order.  `options`: "stored" (-0), "zip64"
// (-fz: zip64 extra fields), "stream" (written to a pipe, so every entry
// gets a data descriptor), "comment" (-z: an archive comment).  True when
// zip succeeded.
inline bool MakeZipWithZip(const std::string& path, const ZipEntries& entries,
                           const std::string& options = "") {
    std::string folder = WriteEntries(entries, true);
    if (folder.empty()) return false;
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.first);
    static const char kScript[] = R"(
folder=$1 out=$2 options=$3
shift 3
flags="-q"
case ",$options," in *,stored,*) flags="$flags -0" ;; esac
case ",$options," in *,zip64,*) flags="$flags -fz" ;; esac
cd "$folder" || exit 1
case ",$options," in
*,stream,*) zip $flags - "$@" | cat >"$out" || exit 1 ;;
*) zip $flags "$out" "$@" || exit 1 ;;
esac
case ",$options," in *,comment,*) echo "made for a test" | zip -q -z "$out" || exit 1 ;; esac
)";
    std::vector<std::string> args = {"/bin/sh", "-c", kScript, "sh", folder, path, options};
    args.insert(args.end(), names.begin(), names.end());
    bool ok = RunProgram(args) == 0;
    RunProgram({"/bin/rm", "-rf", folder});
    return ok;
}

}  // namespace base::testing
