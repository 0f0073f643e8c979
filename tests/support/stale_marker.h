// Deleted files of a marker in all the free space of a volume, so that bytes a file never wrote show up
// after a power cut. Before a workload the free blocks or clusters are filled with files of the marker,
// made and deleted again by the volume's own tools; after the cut and the repair, no file of the workload
// may hold it, nor may a symbolic link point at it.
#pragma once

#include <board/host/files.h>

#include <string>
#include <vector>

namespace harness {

using namespace board;

// Sixteen bytes that no workload writes, repeated through every free block.
inline constexpr std::string_view stale_marker = "stale data mark\n";

// Fills the free space of an ext2 or FAT image with the marker, and makes sure that every free block or
// cluster holds it. It stays a volume that its checker calls clean, with the same files; an ext2 root
// directory keeps the blocks it grew by for the marker's names.
void fill_free_space_with_marker(const fs::path& image);

// The files and symbolic links under the host folder, as paths from it, that hold the marker.
std::vector<std::string> holders_of_marker(const fs::path& tree);

} // namespace harness
