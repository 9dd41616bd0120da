// Content copies of the content pass: the boot animation, the settings
// file, the OEM tree, the MCU images, the videos, config.txt, the property
// file and the navigation data, each from the update root into /oem or
// /data.
#pragma once

#include <stdint.h>

// The steps, with their menu lines.  The animation, OEM, MCU and video
// steps return 0 or 1, the navigation step 0 or 2; the settings,
// config.txt and property steps always return 0.
int CheckAndUpdateAnimation();
int CheckAndCopySettingcfg();
int CheckAndCopyOem();
int CheckAndCopyMcu();
int CheckAndCopyVideos();
int CheckAndCopyConfig();
int CheckAndCopyProp();
int CheckAndCopyNavi();

// The workers, given the source path.  0 on success; 2 for a missing
// source or too little room (the animation: 1 for too little room, else
// the copy status ORed with the chmod result); 3 for a failed command (the
// MCU images: the OR of the two statuses); the navigation data: 1 for a
// missing or empty folder, 2 for too little room, 3 for a failed command.
int UpdateAnimation(const char* path);
int CopyOem(const char* path);
int CopyMcu(const char* path);
int CopyVideoAndAudio(const char* path);
int CopyNaviFiles(const char* path);

// Space rules, on KB figures.
//
// KB of a source: its 512-byte blocks as getdirsize counts them, halved as
// an unsigned 32-bit count (so a failed measurement counts as huge).
uint32_t size_kb(int64_t blocks);
// Free KB from a statfs: free blocks (those kept for the superuser too)
// times the block size, as a signed 32-bit count.
int32_t free_kb(uint64_t free_blocks, uint64_t block_size);
// Free KB of the file system at `mount_point` by that rule; false (told on
// the console) when it cannot be queried.
bool measure_free(const char* mount_point, int32_t* kb);
// /oem keeps 100 MiB beside the animation and the OEM tree.
bool oem_has_room(int32_t free, uint32_t size);
// The MCU images need three quarters of their block count, in KB.
bool mcu_has_room(int32_t free, int64_t blocks);
// /data keeps 1.5 GiB beside the videos and the navigation data.
enum class DataRoom {
    Enough,
    Short,         // not measured, or the source is bigger than the free space
    UnderReserve,  // it fits but leaves less than the reserve
};
DataRoom data_room(bool measured, int32_t free, uint32_t size);
// A navigation folder of 9 blocks or fewer holds nothing worth copying.
bool navi_is_empty(int64_t blocks);
