// The SFTP protocol on the wire (version 3, with the OpenSSH extensions): packets are
// built and taken apart here, with every length checked, so that nothing a server sends can
// make the client read or allocate past what it expects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace skpush::sftp {

// Packet types.
enum : uint8_t {
    INIT = 1,
    VERSION = 2,
    OPEN = 3,
    CLOSE = 4,
    READ = 5,
    WRITE = 6,
    LSTAT = 7,
    FSTAT = 8,
    OPENDIR = 11,
    REMOVE = 13,
    MKDIR = 14,
    REALPATH = 16,
    STAT = 17,
    RENAME = 18,
    STATUS = 101,
    HANDLE = 102,
    DATA = 103,
    NAME = 104,
    ATTRS = 105,
    EXTENDED = 200,
    EXTENDED_REPLY = 201,
};

// Status codes (11 comes from later versions; some servers send it to version-3 clients).
enum : uint32_t {
    FX_OK = 0,
    FX_EOF = 1,
    FX_NO_SUCH_FILE = 2,
    FX_PERMISSION_DENIED = 3,
    FX_FAILURE = 4,
    FX_BAD_MESSAGE = 5,
    FX_NO_CONNECTION = 6,
    FX_CONNECTION_LOST = 7,
    FX_OP_UNSUPPORTED = 8,
    FX_FILE_ALREADY_EXISTS = 11,
};

// Open flags and attribute flags.
enum : uint32_t {
    FXF_READ = 0x01,
    FXF_WRITE = 0x02,
    FXF_CREAT = 0x08,
    FXF_TRUNC = 0x10,
};
enum : uint32_t {
    ATTR_SIZE = 0x01,
    ATTR_UIDGID = 0x02,
    ATTR_PERMISSIONS = 0x04,
    ATTR_ACMODTIME = 0x08,
    ATTR_EXTENDED = 0x80000000u,
};

inline constexpr uint32_t kVersion = 3;
// The largest packet taken from a server: a read reply of the largest read this client asks
// for, with room to spare. Anything longer is a broken or hostile server.
inline constexpr uint32_t kMaxPacket = 512 * 1024;
// Handles are at most 256 bytes long.
inline constexpr uint32_t kMaxHandle = 256;
// Texts from the server (error messages, names) are cut to this.
inline constexpr size_t kMaxText = 300;

// A packet under construction: type, then the fields; packet() puts the length in front.
class Writer {
public:
    explicit Writer(uint8_t type) { u8(type); }
    Writer& u8(uint8_t v);
    Writer& u32(uint32_t v);
    Writer& u64(uint64_t v);
    Writer& str(std::string_view s);
    std::string packet() const;

private:
    std::string body_;
};

// Reads the fields of a packet; any read past its end makes it bad (ok() false) and yields
// zero or empty values.
class Reader {
public:
    explicit Reader(std::string_view data) : d_(data) {}
    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    // A string of at most `limit` bytes; a longer one makes the packet bad.
    std::string str(size_t limit = kMaxPacket);
    // Whatever is left.
    std::string rest();
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == d_.size(); }

private:
    bool take(size_t n);
    std::string_view d_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Takes one whole packet (without its length field) off the front of `in`. Returns false
// while it is incomplete; throws std::runtime_error for a length that is out of bounds.
bool takePacket(std::string& in, std::string& packet);

// The file attributes this client uses.
struct Attrs {
    uint32_t flags = 0;
    uint64_t size = 0;
    uint32_t permissions = 0;
    bool isDirectory() const { return (flags & ATTR_PERMISSIONS) && (permissions & 0170000) == 0040000; }
};
// Writes attributes with only permissions; reads any attributes (skipping what is not used).
void putPermissions(Writer& w, uint32_t permissions);
Attrs readAttrs(Reader& r);

// A status reply: its code and the server's message (cut and cleaned of control
// characters), or the usual text for the code when the server sent none.
struct Status {
    uint32_t code = FX_OK;
    std::string message;
};
Status readStatus(Reader& r);
std::string statusText(uint32_t code);

// The server's answer to INIT: its version and its extensions (name -> data).
struct Version {
    uint32_t version = 0;
    std::map<std::string, std::string> extensions;
};
Version readVersion(Reader& r);

// The limits a server states through limits@openssh.com (0: not stated).
struct Limits {
    uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxOpenHandles = 0;
};
Limits readLimits(Reader& r);

// A server's text made safe for a log line: control characters become "?", and it is cut to
// kMaxText bytes.
std::string cleanText(std::string_view s);

} // namespace skpush::sftp
