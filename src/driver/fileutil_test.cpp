#include "driver/fileutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/testing.h"

namespace {

class FileUtilTest : public ::testing::Test {
protected:
    // getdirsize leaves the working directory inside the folder.
    void TearDown() override { ASSERT_EQ(chdir("/"), 0); }
    std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) {
        std::string p = dir + "/" + name;
        EXPECT_TRUE(base::WriteStringToFile(content, p));
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    }
    std::string prop(const std::string& file, const char* key, const char* def = "DEF") {
        char* v = getfileprop(file.c_str(), key, def);
        std::string s = v ? v : "(null)";
        free(v);
        return s;
    }
    TempDir tmp;
    std::string dir = tmp.path;
};

TEST_F(FileUtilTest, ReadFileAddsNewlineAndKeepsSize) {
    std::string p = write("f", std::string("ab\0c", 4));
    size_t size = 0;
    char* buf = read_file(p.c_str(), &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 4u);
    // Four bytes of content, the added newline and the zero byte make 6; the explicit lengths keep
    // the inner zero.
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0c\n\0", 6));
    free(buf);
    EXPECT_EQ(read_file((dir + "/none").c_str(), &size), nullptr);
}

TEST_F(FileUtilTest, ReadFileRefusesGroupOrOtherWritable) {
    // 0620 has only the group write bit and 0602 only the one for others, so each half of the mask
    // is tested alone.
    for (mode_t mode : {0666, 0620, 0602}) {
        std::string p = write("insecure", "k=v\n", mode);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_file(p.c_str(), nullptr), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "skipping insecure file '" + p + "'\n");
        EXPECT_EQ(prop(p, "k"), "DEF");
    }
}

TEST_F(FileUtilTest, GetFileProp) {
    // The first k line wins over "k=second", the carriage return is trimmed as a blank, and
    // "last=tail" is found only thanks to the newline read_file adds.
    std::string p = write("build.prop",
                          "# k = commented\n"
                          "  #k=also\n"
                          "no equals here\n"
                          " \t k \t =  \t v1 with blanks \t \r\n"
                          "k=second\n"
                          "empty=\n"
                          "a=b=c\n"
                          "Case=upper\n"
                          "last=tail");
    struct {
        const char* key;
        const char* want;
    } cases[] = {
        {"k", "v1 with blanks"}, {"empty", ""},  {"a", "b=c"},     {"case", "DEF"},
        {"Case", "upper"},       {"last", "tail"}, {"missing", "DEF"}, {"", "DEF"},
        {"#k", "DEF"},
    };
    for (const auto& c : cases) EXPECT_EQ(prop(p, c.key), c.want) << c.key;
    EXPECT_EQ(prop(p, nullptr), "DEF");
    EXPECT_EQ(prop(p, "missing", nullptr), "(null)");
    EXPECT_EQ(prop(dir + "/none", "k"), "DEF");

    // A zero byte ends the text.
    std::string z = write("zero", std::string("a=1\nb=2\0\nc=3\n", 13));
    EXPECT_EQ(prop(z, "a"), "1");
    // The 13 bytes have the zero at offset 7, and the search for a newline stops there, so c is
    // not reached.
    EXPECT_EQ(prop(z, "c"), "DEF");
}

TEST_F(FileUtilTest, SetPersistPropertyCreatesDirectories) {
    std::string p = dir + "/data/property/persist.sys.first_update";
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetPersistProperty(p.c_str(), "true"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SetPersistProperty:" + p + ",true \n SetPersistProperty exit . \n");
    std::string content;
    ASSERT_TRUE(base::ReadFileToString(p, &content));
    EXPECT_EQ(content, "true");
    // Rewriting truncates.
    ASSERT_EQ(SetPersistProperty(p.c_str(), "f"), 0);
    ASSERT_TRUE(base::ReadFileToString(p, &content));
    EXPECT_EQ(content, "f");
}

TEST_F(FileUtilTest, GetDirSize) {
    struct stat st;
    std::string f = write("one", "x");
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    EXPECT_EQ(getdirsize(f.c_str()), st.st_blocks);

    std::string t = dir + "/tree";
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    ASSERT_EQ(lstat(t.c_str(), &st), 0);
    const int64_t own = st.st_blocks;
    EXPECT_EQ(getdirsize(t.c_str()), own);

    // The working directory is the last directory entered.
    ASSERT_EQ(mkdir((t + "/sub").c_str(), 0755), 0);
    // The call above left the working directory in the tree, so it is reset to make the check
    // below prove this call's effect.
    ASSERT_EQ(chdir("/"), 0);
    // sub is empty, so the growth comes from the blocks the file system gives to directories.
    ASSERT_GT(getdirsize(t.c_str()), own);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(std::string(cwd), t + "/sub");

    testing::internal::CaptureStdout();
    EXPECT_EQ(getdirsize((dir + "/none").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dir + "/none stat error !");
}

TEST_F(FileUtilTest, GetDirSizeRefusesOverlongChildPath) {
    // A child path that does not fit the 1524-byte buffer counts as -1 and
    // nothing is written past it.
    std::string deep = dir;
    while (deep.size() < 1400) deep += "/" + std::string(200, 'd');
    ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
    std::string leaf = deep + "/" + std::string(200, 'f');
    ASSERT_GT(leaf.size(), 1523u);
    ASSERT_TRUE(base::WriteStringToFile("x", leaf));
    struct stat st;
    ASSERT_EQ(lstat(deep.c_str(), &st), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(getdirsize(deep.c_str()), st.st_blocks - 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("path too long !"), std::string::npos);
}

}  // namespace
