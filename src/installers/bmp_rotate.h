// Rotation of an uncompressed BMP (8, 16, 24 or 32 bits per pixel, 40-byte
// info header) by 90, 180 or 270 degrees, written to a file or a raw
// partition.  Diagnostics go to standard output.
#pragma once

#include <stdint.h>

// 0 on success; -2 when `src` is not a BMP (magic or bfSize); -1 for any
// other failure (angle, open, read, allocation, unsupported header, write).
// Rows padded to 4 bytes are read and written padded; when the rotated
// rows' padding changes the pixel array's size, bfSize and a nonzero
// biSizeImage follow it.  Bytes of the destination between the headers
// (and palette) and bfOffBits are not written.
int BMP_Rotate(const char* src, const char* dst, int angle);

// Copies the packed pixel array `src` (height rows of width pixels of
// `bpp` bytes each) into `dst` rotated by `angle` (90, 180 or 270; the
// rows of the result are packed too).  Rows run bottom-up, so 90 turns the
// picture clockwise.  A width or height below 1 copies nothing.  Always 1.
int BMP_Sub_Rotate(const uint8_t* src, uint8_t* dst, int width, int height, int bpp, int angle);
