// Small file and process helpers of the bench.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Exit status of the bench when it could not set up or understand a run
// (distinct from the program's own statuses as far as possible).
constexpr int kBenchFailed = 126;

// Prints "bench: <text>" on standard error.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

bool write_file(const std::string& path, const std::string& data, unsigned mode = 0644);
bool read_file(const std::string& path, std::string* data);
// mkdir -p; true when the directory exists afterwards.
bool make_dirs(const std::string& path, unsigned mode = 0755);
bool remove_tree(const std::string& path);
bool is_dir(const std::string& path);
bool exists(const std::string& path);
std::string dir_of(const std::string& path);
std::string real_path(const std::string& path);
// The folder of the running bench executable (the build's bin folder).
std::string self_dir();

// Copies a regular file keeping its holes; `size` bytes long afterwards.
bool copy_sparse(int from, int to);
// Copies a tree (directories, regular files sparsely, symlinks, nodes).
bool copy_tree(const std::string& from, const std::string& to);

// Runs a host program (no shell) and waits; its exit status or -1.
int run_host(const std::vector<std::string>& argv, bool quiet);

std::vector<std::string> split(const std::string& text, char sep);
bool parse_seconds(const char* text, double* seconds);

// Seconds on the monotonic clock.
double now_s();

}  // namespace bench
