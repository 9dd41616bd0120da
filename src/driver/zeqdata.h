// The parameter partition zeqdata: records at fixed offsets, reached through
// a shared mapping of its first 0xB000 bytes or by positioned reads and
// writes beyond that.  Every access opens, works and closes; nothing is
// cached.  Multi-byte fields are little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

constexpr const char* kZeqdataDevice =
    "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/zeqdata";

// The device path in use: kZeqdataDevice, except in unit tests.
extern const char* zeqdata_path;

// Offset map.
namespace zeq {
constexpr size_t kWindowSize = 0xB000;  // the mapped window
// mapped
constexpr size_t kPanelConfig = 0x000070;      // PanelConfigRecord, 456 bytes
constexpr size_t kBoardConfig = 0x000238;      // BoardConfigRecord, 456 bytes
constexpr size_t kMcuType = 0x00028A;          // u16 inside the board record
constexpr size_t kBacklightMax = 0x0002A4;     // u16
constexpr size_t kBacklightMin = 0x0002A6;     // u16
constexpr size_t kBacklightMarker = 0x0002A8;  // u32
constexpr size_t kCustomerName = 0x0005B4;     // 16-byte text
constexpr size_t kCustomerTime = 0x0005C4;     // 48-byte text
constexpr size_t kTouchConfig = 0x000600;      // TouchConfigRecord, 512 bytes
constexpr size_t kTouchWord = 0x000700;        // u32 at touch record offset 256
constexpr size_t kPcTools = 0x006000;          // PcToolsRecord (clear area), 4096 bytes
constexpr size_t kPcToolsSize = 0x1000;
constexpr size_t kPanelExtension = 0x007000;   // up to 4096 bytes
constexpr size_t kCh7026 = 0x008000;           // up to 1412 bytes
// positioned
constexpr off_t kFmTuner = 0x00B000;           // up to 1,003,520 bytes; sync() after writing
constexpr off_t kMcuUpdated = 0x100000;        // "mcuupdated"; fsync after writing
constexpr off_t kInstallTime = 0x100400;       // InstallTimeRecord, 10 bytes
constexpr off_t kSystemFormat = 0x100C00;      // system format flag, 15 bytes
constexpr off_t kStepDoneText = 0x101800;      // "needclear"
constexpr off_t kStepDoneBits = 0x101810;      // u32; fsync after writing
constexpr off_t kUiInfo = 0x103000;            // UIINFO, 256 bytes
constexpr size_t kFmTunerMax = 0x100000 - 0xB000;
}  // namespace zeq

constexpr uint32_t kPcToolsMarker = 0x55434C52;

enum class ZeqMapMode { Read, Write, ReadWrite };

// Mapped access: opens the partition read-write and maps the window shared;
// failures print the open or map text on standard output.  A partition
// shorter than the window is refused as a failed map (touching the missing
// part would fault).  The destructor unmaps and closes; a writer calls
// sync() first.
class ZeqdataMapping {
public:
    explicit ZeqdataMapping(ZeqMapMode mode);
    ZeqdataMapping(const ZeqdataMapping&) = delete;
    ZeqdataMapping& operator=(const ZeqdataMapping&) = delete;
    ~ZeqdataMapping();

    bool ok() const { return base_ != nullptr; }
    uint8_t* data() { return base_; }
    // msync(MS_SYNC) of the whole window.
    void sync();

    uint16_t u16(size_t off) const;
    uint32_t u32(size_t off) const;
    void put_u16(size_t off, uint16_t v);
    void put_u32(size_t off, uint32_t v);

private:
    int fd_ = -1;
    uint8_t* base_ = nullptr;
};

// Positioned access.  zeqdata_open gives a read-write descriptor, or -1 when
// the open gave 0 or less (the caller reports it in its own words).
int zeqdata_open();
// Seek to `off` and transfer exactly `len` bytes; false otherwise.
bool zeqdata_read_at(int fd, off_t off, void* buf, size_t len);
bool zeqdata_write_at(int fd, off_t off, const void* buf, size_t len);

// Stores the low 16 bits of `type` as the MCU type; 0, or 1 when the
// partition does not open or map.
int qmv_setmcutype(int type);
// 1 when the PC-tools area holds its marker, else 0.
int is_needclear_ucleararea();
// Zeroes the PC-tools area when it holds its marker; always 0.
int qmv_clearuclear_area();
