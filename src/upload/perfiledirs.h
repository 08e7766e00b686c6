// Per-file remote directories: before a file is uploaded, the session may move into a
// directory of its own for that file — the webcam image, whole families of generated graphs
// (the named groups), and freely named files (custom sets A and B). The upload loops ask for
// every file and change back to the web directory afterwards when a change was made.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace skpush {

class Tuploadform;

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

// Before the upload of the file listed as R: moves the session into the file's own remote
// directory where the settings give one. changeDir makes one change on the loop's client and
// throws ClientError when the server refuses; the error's message is logged and the upload
// goes on. Returns whether a change was made (also when it failed), so the loop changes back.
bool applyperfiledirectory(Tuploadform& f, const std::string& R, UploadLoopKind kind,
                           const std::function<void(const std::string& dir)>& changeDir);

} // namespace skpush
