/*
 * Turns printf-style calls into newline-ended command lines on one shared stream, and holds the
 * two language tables whose entries callers pick by number. A writer first checks the stream, then
 * formats the caller's text into a fixed stack buffer, then prints that buffer behind a command
 * word; the middle step is what bounds the length. addHeader and changeHeader share menu_index:
 * the first advances it, the second reads it to address the line opened last, so a changeHeader
 * belongs after its addHeader.
 */
#include "driver/pipe.h"

#include <stdarg.h>

FILE* cmd_pipe = nullptr;
int menu_index = 0;

// Callers use bare indexes, so an entry must keep its position. Several texts are word stems that
// end in a blank: used_str[12] followed by used_str[26] gives "update mcu software". A table
// shorter than kMessageCount would still compile, with null pointers at its end.
const MessageTable qmvstr_en = {
        "Android update",  // 0
        "Please do not power down!",  // 1
        "Update appfiles",  // 2
        "Get file size fail!",  // 3
        "System have not enough space!",  // 4
        "File signature error!",  // 5
        "Read file fail!",  // 6
        "Create file fail!",  // 7
        "File checksum error!",  // 8
        "OK",  // 9
        "fail",  // 10
        "boot animation",  // 11
        "update ",  // 12
        "copy ",  // 13
        "oem app",  // 14
        "file not found!",  // 15
        "internal mcu bins",  // 16
        "video and audio fils",  // 17
        "not enough space!",  // 18
        "internal storage ",  // 19
        "preserve ",  // 20
        "config file ",  // 21
        "prop file",  // 22
        "logo file",  // 23
        "map files",  // 24
        "no files in dir",  // 25
        "mcu software",  // 26
        "serial comunication ",  // 27
        "customer id error!",  // 28
        "LCD parama",  // 29
        "Board configs",  // 30
        "touch config",  // 31
        "touch parama",  // 32
        "user configs",  // 33
        "make update files",  // 34
        "accelerate",  // 35
        "agps config",  // 36
        "DDR test",  // 37
        "accelerate update",  // 38
        "touch .cfg data",  // 39
        "setting config file",  // 40
        "Set use usb pctools",  // 41
        "video out paramas",  // 42
        "fm configs",  // 43
        "quvelit board: normal update file found,please delete it!",  // 44
        "normal board: quvelit update file found,please delete it!",  // 45
        "dvd firmware",  // 46
        "V6911C firmware",  // 47
};

// Stems such as 12 and 13 carry no trailing blank here, because Chinese words join without one.
// The length limits below count bytes, and these characters take three each in UTF-8, so 85 of
// them fill a 255-byte menu text.
const MessageTable qmvstr_chinese = {
        "安卓升级",  // 0
        "升级过程中请勿断电",  // 1
        "升级应用程序",  // 2
        "获取文件大小失败！",  // 3
        "系统空间不足！",  // 4
        "文件签名错误！",  // 5
        "文件错误！",  // 6
        "创建文件失败！",  // 7
        "文件校验错误！",  // 8
        "完成",  // 9
        "失败",  // 10
        "开机动画",  // 11
        "更新",  // 12
        "复制",  // 13
        "内置应用",  // 14
        "未找到文件！",  // 15
        "内置单片机软件",  // 16
        "音视频文件",  // 17
        "空间不足！",  // 18
        "内置存储",  // 19
        "预留",  // 20
        "系统配置文件",  // 21
        "应用配置文件",  // 22
        "开机图片",  // 23
        "地图文件",  // 24
        "空文件夹",  // 25
        "单片机软件",  // 26
        "串口通讯",  // 27
        "客户码错误!",  // 28
        "显示屏参数",  // 29
        "平台配置",  // 30
        "触屏配置",  // 31
        "触屏参数",  // 32
        "客户配置",  // 33
        "制作升级盘",  // 34
        "加快进系统速度",  // 35
        "AGPS配置",  // 36
        "DDR 测试",  // 37
        "快速升级",  // 38
        "未经转换触摸参数",  // 39
        "设置配置文件",  // 40
        "设置使用USB电脑工具",  // 41
        "视频输出参数",  // 42
        "收音机参数",  // 43
        "发现有非quvelit软件，请删除后升级！",  // 44
        "发现有quvelit软件，请删除后升级！",  // 45
        "DVD 固件 ",  // 46
        "V6911C 固件 ",  // 47
};

// Points at a table's first element, so one assignment switches the language for later lookups.
// The pointer carries no length: indexes must stay within 0 to 47.
const char* const* used_str = qmvstr_chinese;

namespace {

constexpr size_t kMenuBuf = 256;  // menu texts: at most 255 bytes
constexpr size_t kTextBuf = 356;  // other texts: at most 355 bytes

// Without a pipe nothing can be shown; the console says so instead.
bool have_pipe() {
    if (cmd_pipe != nullptr) return true;
    printf("cmd_pipe was null\n");
    return false;
}

}  // namespace

// Formats the writer's arguments into `buf`, cut to its size.
#define FORMAT_TEXT(buf, format)                  \
    do {                                          \
        va_list ap;                               \
        va_start(ap, format);                     \
        vsnprintf(buf, sizeof(buf), format, ap);  \
        va_end(ap);                               \
    } while (0)

void addHeader(const char* format, ...) {
    if (!have_pipe()) return;
    char text[kMenuBuf];
    // va_start has to run in the variadic function itself, hence a macro. It takes sizeof(buf), so
    // the argument must be a real array, not a pointer.
    FORMAT_TEXT(text, format);
    if (menu_index == 0) {
        fprintf(cmd_pipe, "addmenu %s\n", text);
    } else {
        fprintf(cmd_pipe, "addmenu %d.%s\n", menu_index, text);
    }
    // Advanced after the write, so the number printed is the count of earlier lines: three calls
    // with a, b and c write "a", "1.b" and "2.c" and leave 3 here. Without a pipe the early return
    // keeps the count unchanged.
    menu_index++;
}

void changeHeader(const char* format, ...) {
    if (!have_pipe()) return;
    char text[kMenuBuf];
    FORMAT_TEXT(text, format);
    // The latest line's number is one less than the count: at 3 it is "2.c". At 1 the latest line
    // is the unnumbered first one, and at 0 there is none yet.
    if (menu_index >= 2) {
        fprintf(cmd_pipe, "fmenu %d.%s\n", menu_index - 1, text);
    } else {
        fprintf(cmd_pipe, "fmenu %s\n", text);
    }
}

void print_msg(const char* format, ...) {
    if (!have_pipe()) return;
    char text[kTextBuf];
    FORMAT_TEXT(text, format);
    // A newline inside the text passes through unchanged, so a format ending in "\n" puts an empty
    // line on the pipe before the next command.
    fprintf(cmd_pipe, "ui_print %s\n", text);
    fprintf(cmd_pipe, "ui_print \n");
}

void print_linemsg(const char* format, ...) {
    if (!have_pipe()) return;
    char text[kTextBuf];
    FORMAT_TEXT(text, format);
    fprintf(cmd_pipe, "ui_print %s\n", text);
}

void print_qmvmsg(int code, const char* format, ...) {
    if (!have_pipe()) return;
    char text[kTextBuf];
    FORMAT_TEXT(text, format);
    fprintf(cmd_pipe, "zeqprint %d %s\n", code, text);
    fprintf(cmd_pipe, "zeqprint %d \n", code);
}
