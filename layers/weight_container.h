// The weight container (a big-endian count, then that many length-prefixed .npy blobs) and the temporary weight
// files a network loads from.
//
// Weight loading (run once per network at start-up):
//
//   int64_t next = loadWeightsFromContainer("./assets/faceEmbeddingsPipeline.bin", 0,
//       [&](const std::string& base, int64_t index) { return loadMyNetwork(net, base, index); });
//
// The container is unpacked into "tmp_<hex>/weights<hex>_<k>.npy" under the current directory, the loader reads its
// files by running index, and the files and the directory are removed again, on success and on failure. The
// directory is locked (flock) while it exists, so a directory whose lock is free was left by a process that was
// killed, unless the lock did not reach that process (a directory shared between machines); the next load removes
// it once nothing in it changed for a minute.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tensor.h"

// Writes blob k of the container to directory/prefix_<first + k>.npy, every blob in order. Files are created
// exclusively (an existing file or a symbolic link is an os_error). Each path is appended to `written` (when
// given) as soon as its file exists, so a caller can remove exactly what was written. Errors: io_error
// "cannot open: <path>", followed by " (looked in <current directory>)" for a relative path; the assertion failures
// of a short container (count, length, blob); value_error for a negative blob length or a count that overflows the
// numbering.
void unpackWeightContainer(const std::string& containerPath, const std::string& prefix, const std::string& directory,
                           int64_t first, std::vector<std::string>* written = nullptr);

// path base + "_" + decimal index + ".npy"
std::string weightFilePath(const std::string& base, int64_t index);
// readNpy of one weight file: float32, values in the order the file stores them. A file written with
// fortran_order True is taken in that stored order as well (not transposed): weight files are expected in C order.
Tensor readWeightFile(const std::string& path);
// Copies the first n values of a tensor read from a weight file into dst; value_error when it holds fewer.
void copyWeightValues(const Tensor& values, float* dst, int64_t n, const std::string& path);

// A network's loader: reads its files from `base` starting at `index`, returns the index after its last file.
using NetworkLoader = std::function<int64_t(const std::string& base, int64_t index)>;

// The temporary-directory procedure: first remove the leftovers of killed loads in the current directory (a
// "tmp_<24 lowercase hex>" directory, no link, whose lock is free and that holds only regular files
// "weights<same hex>_<n>.npy", neither it nor its files modified within the last minute; anything else stays); new
// id H; exclusive mkdir of <cwd>/tmp_H (a new id when the name exists), locked until it is removed; unpack the whole
// container from number 0 with prefix "weightsH"; run loader(<dir>/weightsH, firstIndex); remove exactly the files
// written, then the directory. On any error the files and directory are removed too and the error propagates.
// Returns the loader's result. A line the loader prints as its last step comes before the removal.
// A container whose count or lengths do not fit (the short-container assertions, a negative length, fewer blobs
// than the loader reads, a blob that is no weight file) raises its error kind with a message that starts
// "the model file <path> is damaged: " and goes on with the assertion text or the cause.
int64_t loadWeightsFromContainer(const std::string& containerPath, int64_t firstIndex, const NetworkLoader& loader);
