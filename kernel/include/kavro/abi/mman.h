// Memory mappings: the arguments of mmap and its relatives.
#pragma once

inline constexpr unsigned PROT_NONE = 0;
inline constexpr unsigned PROT_READ = 0x1;
inline constexpr unsigned PROT_WRITE = 0x2;
inline constexpr unsigned PROT_EXEC = 0x4;

inline constexpr unsigned MAP_SHARED = 0x1;
inline constexpr unsigned MAP_PRIVATE = 0x2;
inline constexpr unsigned MAP_TYPE = 0xf;
inline constexpr unsigned MAP_FIXED = 0x10;
inline constexpr unsigned MAP_NORESERVE = 0x400;
inline constexpr unsigned MAP_ANONYMOUS = 0x800;
inline constexpr unsigned MAP_GROWSDOWN = 0x1000;
inline constexpr unsigned MAP_DENYWRITE = 0x2000; // these two are the program loader's; mmap ignores them
inline constexpr unsigned MAP_EXECUTABLE = 0x4000;

inline constexpr unsigned MS_ASYNC = 0x1;
inline constexpr unsigned MS_INVALIDATE = 0x2;
inline constexpr unsigned MS_SYNC = 0x4;

inline constexpr unsigned MCL_CURRENT = 0x1;
inline constexpr unsigned MCL_FUTURE = 0x2;

inline constexpr unsigned MREMAP_MAYMOVE = 0x1;
inline constexpr unsigned MREMAP_FIXED = 0x2;

inline constexpr int MADV_NORMAL = 0;
inline constexpr int MADV_RANDOM = 1;
inline constexpr int MADV_SEQUENTIAL = 2;
inline constexpr int MADV_WILLNEED = 3;
inline constexpr int MADV_DONTNEED = 4;

// swapon: with the first, the second holds the area's priority.
inline constexpr unsigned SWAP_FLAG_PREFER = 0x8000;
inline constexpr unsigned SWAP_FLAG_PRIO_MASK = 0x7fff;
