// "skip unchanged": what this program last uploaded where, so that an upload loop can leave
// out a file whose content the server has already under the same name.
//
// Each entry is a place on a server (the server with its log-on, and the path the file lands
// at) with the size and SHA-256 of the bytes that went there. An entry is written only once
// the upload is confirmed (renamed onto its name where renaming is on), and the entry of a
// place goes, on disk, before anything is sent to that place again: a failed upload, a lost
// connection or a run killed half-way leaves no entry that could claim what the server may
// not have. The manifest knows only what this program sent; a file changed on the server by
// other means is not seen.
//
// Cheap when off: nothing is read or hashed. A run with the setting off that uploads removes
// the file, since what it sends is not recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace skpush {

class RemoteClient;
class Run;

// The manifest's file in the program folder.
inline constexpr const char* kManifestFile = "upload-manifest.txt";

class UploadManifest {
public:
    // A place on a server: "scheme://user@host:port" (the user percent-encoded, no password)
    // and the path of the file from the log-on folder ("www/index.htm"), or from the root
    // when it starts with "/".
    struct Place {
        std::string server, path;
        bool operator<(const Place& o) const { return std::tie(server, path) < std::tie(o.server, o.path); }
        bool operator==(const Place& o) const = default;
    };
    // Content: its size and SHA-256 (64 small hexadecimal digits).
    struct Content {
        int64_t size = 0;
        std::string sha256;
        bool operator==(const Content& o) const = default;
    };
    // What an upload loop keeps of a file from its turn to its outcome.
    struct Turn {
        Place place;
        bool taken = false; // the manifest took part (the setting is on)
    };

    UploadManifest() = default;
    ~UploadManifest();
    UploadManifest(const UploadManifest&) = delete;
    UploadManifest& operator=(const UploadManifest&) = delete;

    // At start: the manifest's file, whether "skip unchanged" is on, where its lines go (a
    // file that cannot be read or written), and what a long hash calls now and then (the
    // run's event loop; false: stop).
    void open(const std::string& file, bool on, std::function<void(const std::string&)> log,
              std::function<bool()> pump = {});
    bool on() const { return on_; }

    // The place where the file named `remoteName` lands from where the client stands now.
    static Place placeOf(const RemoteClient& client, const std::string& remoteName);
    // The size and SHA-256 of a file; none when it cannot be read (or pump said stop).
    static std::optional<Content> contentOf(const std::string& file, const std::function<bool()>& pump = {});

    // A file at its turn in an upload loop, once the session stands where it goes and before
    // anything of it is made or sent: true when the host's file (as it is now) has the bytes
    // that went to that place last, so that it is skipped. Otherwise the place's entry is gone
    // from the disk when this returns, and `turn` holds what confirmed() needs.
    bool unchanged(const Place& place, const std::string& file, Turn& turn);
    // The upload of the turn is confirmed (the file is there under its name): `sent` is what
    // went up, and `copy` whether that is a copy of the run's own, which nobody rewrote while
    // it went; the host's own file may have changed under way, so what went cannot be told
    // afterwards, and no entry is written for it.
    void confirmed(const Turn& turn, const std::string& sent, bool copy);
    // Something else is about to change the file at the place (an upload that keeps no
    // entry, a deletion): its entry goes first.
    void forget(const Place& place) { forget(std::vector<Place>{place}); }
    // The same for several places, in one write (a list whose changed files are known before
    // it goes up).
    void forget(const std::vector<Place>& places);
    // Whether a file about to be planned is likely to be skipped at its turn: its content,
    // hashed once for as long as the file stays as it is, is the entry's. For the uploads a
    // client starts early, so that it does not start files that are then skipped.
    bool likelyunchanged(const Place& place, const std::string& local);
    // Confirmations not yet on disk go there (they also go with the next forget).
    void flush();

    // Bounds: of the file read, and of what is kept (the entries confirmed longest ago go
    // first; a missing entry only means one more upload).
    static constexpr size_t kMaxBytes = 8u << 20;
    static constexpr size_t kMaxEntries = 20000;
    static constexpr size_t kMaxField = 8192;

private:
    struct Entry {
        Content content;
        uint64_t order = 0; // when it was confirmed, oldest first
    };
    // Reads the file at the first need; a file that is not one this program wrote counts
    // as empty and is replaced at the next write.
    void load();
    void write();
    // Off: the file of an earlier run goes at the first upload of this one.
    bool offAndDropped();

    std::string file_;
    bool on_ = false;
    bool loaded_ = false;
    bool dirty_ = false;
    bool dropped_ = false; // the file of an earlier run went (off)
    bool broken_ = false;  // the file cannot be written: nothing is skipped
    uint64_t next_ = 0;
    std::map<Place, Entry> entries_;
    // The content of local files by path, while their size, times and inode stay.
    struct Seen {
        std::tuple<int64_t, int64_t, int64_t, uint64_t, uint64_t> stamp;
        std::optional<Content> content;
    };
    std::map<std::string, Seen> seen_;
    std::function<void(const std::string&)> log_;
    std::function<bool()> pump_;
};

// The line and the record of a file an upload loop skipped (the host's path `shown`, the name
// `remoteName` on the server).
void reportskipped(Run& run, const std::string& server, const std::string& remoteName, const std::string& shown);

} // namespace skpush
