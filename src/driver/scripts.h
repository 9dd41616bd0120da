// Update scripts of the update root, programs shipped with images, kernel
// modules.
#pragma once

// Runs the shell script at `path` line by line.  0 when it ran (whatever its
// commands returned) or is absent; -1 when it is refused as a whole.
int phase_shfile(const char* path);
// The body of such a run on an existing script: 0 when it ran, -1 when it
// is refused (over 4096 bytes, empty, or a first line that is not
// "#!/system/bin/sh"), 1 when it cannot be opened.  Each of at most 200
// further lines is taken up to its first carriage return or newline, after
// the carriage returns at its start when `skip_leading_cr` is set.
int run_script_file(const char* path, bool skip_leading_cr);
// The script steps: tiqa_updatesh/tiqa.sh and tiqa_updatesh/bf_tiqa.sh of
// the update root; 0 when absent, else phase_shfile's result.
int CheckAndPaseTiqaFiles();
int CheckAndPaseBFTiqaFiles();
// Runs `path` with up to five arguments (a null ends them) without a shell;
// the raw wait status.
int TiqaRunProgram(const char* path, const char* a1, const char* a2, const char* a3,
                   const char* a4, const char* a5);
// Loads a kernel module; 0, or -1 on failure.
int insmod(const char* path, const char* options);
int tiqainsmod(const char* path);
