// Decompression of a gzip member from one open file into another, for the RAM-disk loader.
#pragma once

struct file;

// 0 when the member decoded whole, with its CRC and length right; -1 after a message otherwise. The caller
// lets the files take kernel buffers.
int rd_gunzip_image(file& source, file& destination);
