/*
 * Encodes and decodes SFTP packet fields in network byte order. Writer appends big-endian integers
 * and length-prefixed strings after the type byte, and packet() puts the body's length in front.
 * Reader walks a received body and turns any over-read into a failure that sticks for every later
 * read. takePacket cuts whole packets off the incoming byte stream. The attribute, status, version
 * and limits readers are built on Reader, so a short or oversized field leaves ok() false instead
 * of reading past the data.
 */
#include "platform/sftpwire.h"

#include <stdexcept>

namespace skpush::sftp {

Writer& Writer::u8(uint8_t v)
{
    body_ += static_cast<char>(v);
    return *this;
}

Writer& Writer::u32(uint32_t v)
{
    // Most significant byte first: 0x01020304 goes out as 01 02 03 04, the order of every SFTP
    // integer.
    for (int shift = 24; shift >= 0; shift -= 8)
        body_ += static_cast<char>((v >> shift) & 0xff);
    return *this;
}

Writer& Writer::u64(uint64_t v)
{
    // High word first, so the 64-bit value keeps big-endian order across both halves.
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v & 0xffffffffu));
}

Writer& Writer::str(std::string_view s)
{
    // A string is its byte count as a u32 followed by the raw bytes, with no terminator.
    u32(static_cast<uint32_t>(s.size()));
    body_.append(s);
    return *this;
}

std::string Writer::packet() const
{
    std::string out;
    // The body never holds the length field itself: a 9-byte body gets 00 00 00 09 in front, 13
    // bytes in all.
    out.reserve(body_.size() + 4);
    const auto n = static_cast<uint32_t>(body_.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((n >> shift) & 0xff);
    return out + body_;
}

bool Reader::take(size_t n)
{
    // Once a read has failed, every later take fails too, so one ok() check after a run of reads
    // covers them all; the subtraction cannot wrap because pos_ only moves after a successful take
    // or to d_.size() in rest().
    if (!ok_ || d_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t Reader::u8()
{
    if (!take(1))
        return 0;
    return static_cast<uint8_t>(d_[pos_++]);
}

uint32_t Reader::u32()
{
    if (!take(4))
        return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
}

uint64_t Reader::u64()
{
    // Two statements fix the order: the high word is read before the low one.
    const uint64_t hi = u32();
    return (hi << 32) | u32();
}

std::string Reader::str(size_t limit)
{
    const uint32_t n = u32();
    // The claimed length is checked against limit before anything is copied, so a huge length
    // costs nothing; a failed u32 also lands here because ok_ is already false.
    if (!ok_ || n > limit || !take(n)) {
        ok_ = false;
        return {};
    }
    std::string s(d_.substr(pos_, n));
    pos_ += n;
    return s;
}

std::string Reader::rest()
{
    std::string s(d_.substr(pos_));
    pos_ = d_.size();
    return s;
}

bool takePacket(std::string& in, std::string& packet)
{
    if (in.size() < 4)
        return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n = (n << 8) | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
    // A zero length cannot hold even the type byte, and a length over kMaxPacket is refused before
    // its bytes are awaited.
    if (n == 0 || n > kMaxPacket)
        throw std::runtime_error("The server sent a packet of " + std::to_string(n) + " bytes");
    // Only a whole packet is taken: with 4 + 10 bytes needed and 12 buffered, nothing is removed
    // and a later call tries again.
    if (in.size() - 4 < n)
        return false;
    packet.assign(in, 4, n);
    in.erase(0, 4 + static_cast<size_t>(n));
    return true;
}

void putPermissions(Writer& w, uint32_t permissions)
{
    w.u32(ATTR_PERMISSIONS).u32(permissions);
}

Attrs readAttrs(Reader& r)
{
    Attrs a;
    a.flags = r.u32();
    // The fields follow the flag bits in a fixed order; those not kept (ids, times, extended
    // pairs) are read only to step past them, so each later field is read at its right offset.
    if (a.flags & ATTR_SIZE)
        a.size = r.u64();
    if (a.flags & ATTR_UIDGID) {
        r.u32();
        r.u32();
    }
    if (a.flags & ATTR_PERMISSIONS)
        a.permissions = r.u32();
    if (a.flags & ATTR_ACMODTIME) {
        r.u32();
        r.u32();
    }
    if (a.flags & ATTR_EXTENDED) {
        const uint32_t count = r.u32();
        // Stops at the first failed read, so a huge count in a short packet ends the loop at once.
        for (uint32_t i = 0; i < count && r.ok(); ++i) {
            r.str();
            r.str();
        }
    }
    return a;
}

std::string cleanText(std::string_view s)
{
    std::string out;
    for (char c : s.substr(0, kMaxText)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

std::string statusText(uint32_t code)
{
    switch (code) {
    case FX_OK:
        return "Success";
    case FX_EOF:
        return "End of file";
    case FX_NO_SUCH_FILE:
        return "No such file";
    case FX_PERMISSION_DENIED:
        return "Permission denied";
    case FX_FAILURE:
        return "Failure";
    case FX_BAD_MESSAGE:
        return "Bad message";
    case FX_NO_CONNECTION:
        return "No connection";
    case FX_CONNECTION_LOST:
        return "Connection lost";
    case FX_OP_UNSUPPORTED:
        return "Operation unsupported";
    case FX_FILE_ALREADY_EXISTS:
        return "File already exists";
    default:
        return "Error " + std::to_string(code);
    }
}

Status readStatus(Reader& r)
{
    Status s;
    s.code = r.u32();
    // The message and its language tag are missing from some old servers' replies.
    if (!r.atEnd())
        s.message = cleanText(r.str(64 * 1024));
    if (s.message.empty())
        s.message = statusText(s.code);
    return s;
}

Version readVersion(Reader& r)
{
    Version v;
    v.version = r.u32();
    // At most 64 extensions are kept, each name up to 256 bytes and its data up to 4096; a
    // repeated name keeps its last data.
    while (r.ok() && !r.atEnd() && v.extensions.size() < 64) {
        std::string name = r.str(256);
        std::string data = r.str(4096);
        if (r.ok())
            v.extensions[name] = data;
    }
    return v;
}

Limits readLimits(Reader& r)
{
    Limits l;
    l.maxPacket = r.u64();
    l.maxRead = r.u64();
    l.maxWrite = r.u64();
    l.maxOpenHandles = r.u64();
    // A short reply gives all zeros, meaning not stated, rather than a partial set of limits.
    return r.ok() ? l : Limits{};
}

} // namespace skpush::sftp
