// For unit tests: a scratch folder, and the recovery pipe captured.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include <gtest/gtest.h>

#include "driver/pipe.h"

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/updater_test.XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        path = tmpl;
    }
    ~TempDir() { EXPECT_EQ(system(("rm -rf '" + path + "'").c_str()), 0); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Points cmd_pipe at memory while it lives.
class PipeCapture {
public:
    PipeCapture() : saved_(cmd_pipe) { open(); }
    ~PipeCapture() {
        fclose(cmd_pipe);
        free(buf_);
        cmd_pipe = saved_;
    }
    void clear() {
        fclose(cmd_pipe);
        free(buf_);
        open();
    }
    std::string text() {
        fflush(cmd_pipe);
        return std::string(buf_, len_);
    }
    // One entry a line, without its newline.
    std::vector<std::string> lines() {
        std::vector<std::string> l = base::Split(text(), "\n");
        if (!l.empty() && l.back().empty()) l.pop_back();
        return l;
    }

private:
    void open() {
        buf_ = nullptr;
        len_ = 0;
        cmd_pipe = open_memstream(&buf_, &len_);
    }
    FILE* saved_;
    char* buf_ = nullptr;
    size_t len_ = 0;
};
