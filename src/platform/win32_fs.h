// The pure parts of the Win32 free-space shim, for the platform checks.
#pragma once
#include <cstdint>
#include <string>

// The root GetDiskFreeSpace is asked about: "X:\" for a drive path, the
// share "\\server\share\" for a network path, empty for the current drive.
std::string free_space_root(const char* path);
// KiB from the cluster geometry and the free clusters.
int64_t free_space_from_clusters(uint64_t sectors_per_cluster, uint64_t bytes_per_sector,
                                 uint64_t free_clusters);
