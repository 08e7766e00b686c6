// Per-file remote directories: before a file is uploaded, the session may move into a
// directory of its own for that file — the webcam image, whole families of generated graphs
// (the named groups), and freely named files (custom sets A and B). The upload loops ask for
// every file and change back to the web directory afterwards when a change was made.
#pragma once

#include <string>
#include <vector>

namespace skpush {

// Which upload loop asks: the two loops share groups, keys and order but not all names.
enum class UploadLoopKind { Ftp, Sftp };

struct PerFileGroup {
    std::vector<std::string> ftpNames;  // names the FTP loop matches
    std::vector<std::string> sftpNames; // names the SFTP loop matches
    const char* flagKey;                // nullptr: the group has no flag and counts as on
    const char* dirKey;
};

// The named groups in the order they are tried.
const std::vector<PerFileGroup>& perFileGroups();

// Index of the first group whose names for `kind` contain R, or -1.
int perFileGroupOf(const std::string& R, UploadLoopKind kind);

} // namespace skpush
