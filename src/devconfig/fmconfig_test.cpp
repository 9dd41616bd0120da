#include "devconfig/fmconfig.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <android-base/file.h>
#include <gtest/gtest.h>

#include "devconfig/step_testing.h"
#include "driver/testing.h"
#include "driver/zeqdata_testing.h"
#ifdef UPDATER_FLAVOUR_bench
#include "platform/bench/peer_socket_testing.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Debian's cksum line for `body`, as it prints it for a file called `name`.
std::string cksum_line(const std::string& body, const std::string& name = "nxpfmconfig.bin") {
    TempDir d;
    EXPECT_TRUE(android::base::WriteStringToFile(body, d / name));
    std::string cmd = "cd '" + d.path + "' && cksum " + name;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[256] = "";
    EXPECT_NE(fgets(line, sizeof(line), p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    return line;
}

std::string fm_file(const std::string& body) { return cksum_line(body) + body; }

// A stream over a copy of `text`, closed with its buffer.
struct Stream {
    explicit Stream(const std::string& text) : data(text.begin(), text.end()) {
        f = data.empty() ? fopen("/dev/null", "r") : fmemopen(data.data(), data.size(), "r");
        EXPECT_NE(f, nullptr);
    }
    ~Stream() { fclose(f); }
    std::vector<char> data;
    FILE* f;
};

struct Compiled {
    int length;
    Bytes record;
};

Compiled compile(const std::string& body) {
    Stream s("line one nxpfmconfig.bin\n" + body);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kFmRecordBuffer]);
    memset(buf.get(), 0xEE, kFmRecordBuffer);
    int n = FormateNxpFmConfigs(s.f, buf.get());
    return {n, Bytes(buf.get(), buf.get() + std::max(n, 192))};
}

std::string info_of(const Bytes& r) {
    return std::string(reinterpret_cast<const char*>(r.data() + fmrec::kInfo),
                       strnlen(reinterpret_cast<const char*>(r.data() + fmrec::kInfo), 64));
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(FmCksum, LineOneMadeByCksumIsValid) {
    std::mt19937 rng(7);
    bool high_crc = false;
    for (size_t size : {0, 1, 255, 256, 511, 512, 513, 1024, 65537, 70001}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        for (char& c : body) c = static_cast<char>(rng());
        const std::string line = cksum_line(body);
        high_crc = high_crc || strtoull(line.c_str(), nullptr, 10) > 2147483647ull;
        Stream good(line + body);
        EXPECT_EQ(IsValidFmConfigFile(good.f, "nxpfmconfig.bin"), 1);
        // The CRC one off.
        std::string crc = line.substr(0, line.find(' '));
        std::string off = std::to_string((strtoull(crc.c_str(), nullptr, 10) + 1) & 0xFFFFFFFF);
        Stream bad(off + line.substr(crc.size()) + body);
        EXPECT_EQ(IsValidFmConfigFile(bad.f, "nxpfmconfig.bin"), 0);
    }
    // CRCs above the int range are compared by their 32 bits.
    EXPECT_TRUE(high_crc);
}

TEST(FmCksum, Refusals) {
    const std::string body = "[configs]\nsurportlist 0x1\n[end]\n";
    struct Case {
        const char* what;
        std::string file;
        int result;
    } cases[] = {
        {"empty file", "", 2},
        {"line 1 names another file", cksum_line(body, "other.bin") + body, 0},
        {"line 1 empty", "\n" + body, 0},
        {"name without numbers", "nxpfmconfig.bin\n" + body, 0},
        {"length wrong, CRC right", [&] {
             std::string l = cksum_line(body);
             return l.substr(0, l.find(' ')) + " 99999 nxpfmconfig.bin\n" + body;
         }(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s(c.file);
        EXPECT_EQ(IsValidFmConfigFile(s.f, "nxpfmconfig.bin"), c.result);
    }
}

TEST(FmLine, Items) {
    struct Case {
        const char* line;
        Bytes values;
    } cases[] = {
        {"0x1F, 31, 300", {0x1F, 0x1F, 0x2C}},
        {"0X0a,0xg1, 0x123", {0x0A, 0x01, 0x12}},
        {"\t012 ,,  , 7abc", {12, 7}},
        {"/0x01/0x02", {0x01}},
        {"0x01, 0x02 // 0x03", {0x01, 0x02}},
        {"abc, -1, +2, .5", {}},
        {"99999999999", {0xFF}},
        // Items with fewer than two digits after "0x": the missing ones are 0.
        {"0x", {0x00}},
        {"0x1", {0x10}},
        {"0x1,0x", {0x10, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Exactly the line and its zero, so a read past it is caught.
        std::unique_ptr<char[]> line(new char[strlen(c.line) + 1]);
        memcpy(line.get(), c.line, strlen(c.line) + 1);
        Bytes rec(400, 0xEE);
        uint32_t pos = 192;
        EXPECT_EQ(GetOneLineData(line.get(), rec.data(), &pos), static_cast<int>(c.values.size()));
        EXPECT_EQ(pos, 192 + c.values.size());
        EXPECT_EQ(Bytes(rec.begin() + 192, rec.begin() + pos), c.values);
        EXPECT_EQ(rec[pos], 0xEE);
    }
}

TEST(FmCompile, OpenCases) {
    const std::string info70(70, 'i');
    Compiled c = compile("info:" + info70 + "\ninfo:b\n[configs]\nsurportlist 0x1\n[end]\n");
    ASSERT_EQ(c.length, 192);
    // A longer text is cut to the field's 63 characters; a later line
    // leaves only its own.
    EXPECT_EQ(info_of(c.record), "b");
    EXPECT_EQ(info_of(compile("info:" + info70 + "\n[configs]\nsurportlist 0x1\n").record),
              info70.substr(0, 63));

    // seekconfig with three numbers: the other two are 0, the flag clear.
    c = compile("[configs]\nseekconfig = 1 2 3\nsubname x\n");
    ASSERT_EQ(c.length, 192 + 5);
    EXPECT_EQ(le32(c.record.data() + fmrec::kFlags), fmrec::kSubname);
    EXPECT_EQ(Bytes(c.record.begin() + 116, c.record.begin() + 124), (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));

    // Nothing that sets a flag: nothing usable.
    c = compile("info:x\n[configs]\nsurportlist 0x0\nsubname\n[end]\n[initdata]\ntuner_init_para\n1\n};\n[end]\n");
    EXPECT_EQ(c.length, 0);
    EXPECT_EQ(le32(c.record.data()), 0u);
    EXPECT_EQ(le32(c.record.data() + 4), 0u);
}

TEST(FmCompile, LongLinesComeInPieces) {
    // The second piece of a long info line starts a section.
    Compiled c = compile("info:" + std::string(2042, 'a') + "[configs]\nsurportlist 0x5\n");
    ASSERT_EQ(c.length, 192);
    EXPECT_EQ(le32(c.record.data() + fmrec::kSupportList), 5u);
    EXPECT_EQ(info_of(c.record), std::string(63, 'a'));

    // An array line of 5000 characters gives all its values.
    c = compile("[configs]\nsurportlist 0x1\n[initdata]\ntuner_init_para\n" + repeat("7,", 2500) +
                "\n};\n");
    ASSERT_EQ(c.length, 192 + 2500);
    EXPECT_EQ(le32(c.record.data() + fmrec::kInitSize), 2500u);
    EXPECT_EQ(std::count(c.record.begin() + 192, c.record.end(), 7), 2500);
}

TEST(FmCompile, RecordFitsTheRoomOrIsRefused) {
    const std::string head = "[configs]\nsurportlist 0x1\n[initdata]\ntuner_init_para\n";
    const size_t room = kFmRecordMax - 192;
    Compiled full = compile(head + repeat("1,", room) + "\n};\n");
    EXPECT_EQ(full.length, static_cast<int>(kFmRecordMax));
    EXPECT_EQ(compile(head + repeat("1,", room + 1) + "\n};\n").length, 0);
    EXPECT_EQ(compile(head + repeat("1,", 2 * room) + "\n};\n").length, 0);
    // A subname that would pass the room.
    EXPECT_EQ(compile(head + repeat("1,", room - 8) + "\n};\n[configs]\nsubname abcde\n").length, 0);
    EXPECT_EQ(compile(head + repeat("1,", room - 8) + "\n};\n[configs]\nsubname abcd\n").length,
              static_cast<int>(kFmRecordMax));
}

TEST(FmRecord, ValidityTest) {
    Compiled c = compile("info:ab\n[configs]\nsurportlist 0x1\n");
    ASSERT_EQ(c.length, 192);
    EXPECT_EQ(isusefull_fmconfig(c.record.data()), 1);
    auto put32 = [](Bytes* r, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) (*r)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int result;
    } cases[] = {
        {"magic", 0, 0x6677464E, 0},
        {"length below the header", 4, 191, 0},
        {"length past the room", 4, kFmRecordMax + 1, 0},
        {"sum", 8, 0, 0},
        {"second magic of the other tuner", 76, kFmMagicTda, 1},
        {"second magic", 76, 0x66776E79, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes r = c.record;
        r.resize(kFmRecordMax + 1);
        put32(&r, k.at, k.value);
        if (k.at == 76) {  // the sum kept right
            uint32_t sum = 0;
            for (size_t i = 12; i < 192; ++i) sum += r[i];
            put32(&r, 8, sum);
        }
        EXPECT_EQ(isusefull_fmconfig(r.data()), k.result);
    }
    Compiled no_info = compile("[configs]\nsurportlist 0x1\n");
    EXPECT_EQ(isusefull_fmconfig(no_info.record.data()), 0);
}

class FmStep : public ::testing::Test {
protected:
    FmStep() : setting_(dir_.path) {}
    void put(const std::string& name, const std::string& content) {
        ASSERT_TRUE(android::base::WriteStringToFile(content, dir_ / name));
    }
    bool has_line(const std::string& line) {
        std::vector<std::string> l = pipe_.lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    std::string menu_end() {
        std::vector<std::string> l = pipe_.lines();
        return l.empty() ? "" : l.back();
    }

    TempDir dir_;
    StepSetting setting_;
    ZeqdataImage image_;
    PipeCapture pipe_;
};

TEST_F(FmStep, CompiledRecordIsWritten) {
    const std::string body = "info:FM\n[configs]\nsurportlist 0x3\n[end]\n";
    put("nxpfmconfig.bin", fm_file(body));
    EXPECT_EQ(CheckAndConfigFM(), 0);
    EXPECT_EQ(menu_end(), "fmenu update fm configs(OK)");
    EXPECT_TRUE(has_line("ui_print SaveFmConfigs   192 !"));
    Compiled c = compile(body);
    ZeqdataImage::Changes want;
    for (size_t i = 0; i < 192; ++i) {
        if (c.record[i] != ZeqdataImage::kSentinel) want.push_back({zeq::kFmTuner + i, c.record[i]});
    }
    EXPECT_EQ(image_.changes(), want);
}

TEST_F(FmStep, EmptyFileClears) {
    put("nxpfmconfig.bin", "");
    EXPECT_EQ(CheckAndConfigFM(), 0);
    EXPECT_EQ(menu_end(), "fmenu update fm configs(OK)");
    ZeqdataImage::Changes want;
    for (size_t i = 0; i < 192; ++i) want.push_back({zeq::kFmTuner + i, 0});
    EXPECT_EQ(image_.changes(), want);
}

TEST_F(FmStep, RefusalsLeaveThePartition) {
    const std::string good = "[configs]\nsurportlist 0x1\n[end]\n";
    const std::string wrong_crc = "1" + fm_file(good);
    struct Case {
        const char* what;
        std::string nxp;  // "" none; "@link" a link to a valid file
        bool tda;
        const char* code8;
    } cases[] = {
        {"wrong CRC", wrong_crc, false, "zeqprint 8 nxpfmconfig.bin was not a valid fm config file!"},
        {"nothing usable", fm_file("info:x\n"), false, "zeqprint 8 FormateNxpFmConfigs   fail!"},
        {"too long",
         fm_file("[configs]\nsurportlist 0x1\n[initdata]\nLutByteValues\n" +
                 repeat("0x01,", kFmRecordMax) + "\n"),
         false, "zeqprint 8 FormateNxpFmConfigs   fail!"},
        {"only tdafmconfig.bin", "", true, nullptr},
        {"a link counts as missing", "@link", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir_ / "nxpfmconfig.bin").c_str());
        unlink((dir_ / "tdafmconfig.bin").c_str());
        if (c.nxp == "@link") {
            put("real.bin", fm_file(good));
            ASSERT_EQ(symlink("real.bin", (dir_ / "nxpfmconfig.bin").c_str()), 0);
        } else if (!c.nxp.empty()) {
            put("nxpfmconfig.bin", c.nxp);
        }
        if (c.tda) put("tdafmconfig.bin", "x");
        pipe_.clear();
        menu_index = 0;
        EXPECT_EQ(CheckAndConfigFM(), 1);
        EXPECT_EQ(menu_end(), "fmenu update fm configs(fail)");
        if (c.code8 != nullptr) {
            EXPECT_TRUE(has_line(c.code8)) << pipe_.text();
        }
        EXPECT_TRUE(image_.changes().empty());
    }
}

TEST_F(FmStep, SaveFailuresFailTheStep) {
    const std::string missing = dir_ / "no-partition";
    struct Case {
        const char* what;
        const char* partition;
        std::string file;
        const char* code8;
    } cases[] = {
        {"open, clearing", missing.c_str(), "", "zeqprint 8 SaveFmConfigs  open fail!"},
        {"open, compiled", missing.c_str(), fm_file("[configs]\nsurportlist 0x1\n"),
         "zeqprint 8 SaveFmConfigs  open fail!"},
        {"write, clearing", "/dev/full", "", "zeqprint 8 SaveFmConfigs  write fail!"},
        {"write, compiled", "/dev/full", fm_file("[configs]\nsurportlist 0x1\n"),
         "zeqprint 8 SaveFmConfigs  write fail!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zeqdata_path = c.partition;
        put("nxpfmconfig.bin", c.file);
        pipe_.clear();
        menu_index = 0;
        EXPECT_EQ(CheckAndConfigFM(), 1);
        EXPECT_EQ(menu_end(), "fmenu update fm configs(fail)");
        EXPECT_TRUE(has_line(c.code8)) << pipe_.text();
        EXPECT_FALSE(has_line("ui_print SaveFmConfigs   192 !"));
    }
    zeqdata_path = image_.path.c_str();
    Bytes big(kFmRecordMax + 1, 0);
    EXPECT_EQ(SaveFmConfigs(big.data(), big.size()), 1);
    EXPECT_TRUE(image_.changes().empty());
}

// The tuner on a peer socket: the bench flavour of the platform layer.
#ifdef UPDATER_FLAVOUR_bench
class FmName : public ::testing::Test {
protected:
    ~FmName() override { fm_node_path = kFmNode; }
    TempDir dir_;
    std::string node_ = dir_ / "qmvradio";
};

TEST_F(FmName, NameIsReadWithinTheBuffer) {
    struct Case {
        const char* what;
        std::string answer;
        std::string name;
    } cases[] = {
        {"short name", std::string(1, '\0') + "nxp6851" + std::string(249, '\0'), "nxp6851"},
        {"no terminating zero", std::string(1, '\0') + "nxp" + std::string(253, 'q'),
         "nxp" + std::string(28, 'q')},
        {"request fails", std::string(1, char(EINVAL)), ""},
        {"empty name", std::string(257, '\0'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = c.answer;
        TestPeer peer([answer](const std::string&) { return answer; });
        fm_node_path = peer.path.c_str();
        char name[32];
        memset(name, 'z', sizeof(name));
        EXPECT_EQ(get_fmname(name), 0);
        EXPECT_EQ(std::string(name), c.name);
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0].substr(0, 5), std::string("I\x0F\xF6\x04\xC0", 5));
    }
}

TEST_F(FmName, WaitEndsWhenTheNodeArrives) {
    TestPeer peer([](const std::string&) { return std::string(1, '\0') + "nxp1" + std::string(252, '\0'); });
    fm_node_path = node_.c_str();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(symlink(peer.path.c_str(), node_.c_str()), 0);
    });
    const auto start = std::chrono::steady_clock::now();
    char name[32];
    get_fmname(name);
    const auto waited = std::chrono::steady_clock::now() - start;
    late.join();
    EXPECT_STREQ(name, "nxp1");
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST_F(FmName, OpenRefused) {
    TestPeer refusing([](const std::string&) { return std::string(); }, ENODEV);
    fm_node_path = refusing.path.c_str();
    char name[32] = "x";
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_fmname(name), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not open device file");
    EXPECT_STREQ(name, "");
}
#endif

}  // namespace
