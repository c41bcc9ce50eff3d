/*
 * Turns a Frame into the bytes of one message and back. Encode writes the kind byte and then that
 * kind's fields through Writer; Decode reads the same fields in the same order through Reader. The
 * two switches must therefore change together. EncodeWithLength adds the length in front for
 * sending, whereas Decode expects a body without it.
 */
#include "platform/dde/DdeWire.h"

#include "platform/base/Bytes.h"

#include <cstring>

namespace dcs::dde::wire
{
namespace
{

class Writer
{
  public:
    explicit Writer(std::vector<BYTE>& out) : out_(out) {}
    void U8(BYTE v) { out_.push_back(v); }
    void U32(std::uint32_t v)
    {
        // The offset is kept instead of a pointer because resize may move the buffer.
        const std::size_t at = out_.size();
        out_.resize(at + 4);
        dcs::base::StoreLe32(out_.data() + at, v);
    }
    void Block(const void* p, std::size_t n)
    {
        U32(static_cast<std::uint32_t>(n));
        const BYTE* b = static_cast<const BYTE*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void Text(const std::string& s) { Block(s.data(), s.size()); }

  private:
    std::vector<BYTE>& out_;
};

// A cursor over bytes it does not own. A failed Text or Block has already consumed its length, so
// reading must stop at the first false.
class Reader
{
  public:
    Reader(const BYTE* p, std::size_t n) : p_(p), left_(n) {}
    bool U8(BYTE& v)
    {
        if (left_ < 1) return false;
        v = *p_;
        Skip(1);
        return true;
    }
    bool U32(std::uint32_t& v)
    {
        if (left_ < 4) return false;
        v = dcs::base::LoadLe32(p_);
        Skip(4);
        return true;
    }
    bool Text(std::string& s)
    {
        std::uint32_t n = 0;
        // left_ no longer includes the four length bytes here: with 6 bytes at the start, a length
        // of 3 fails because 2 remain.
        if (!U32(n) || n > kMaxName || n > left_) return false;
        s.assign(reinterpret_cast<const char*>(p_), n);
        Skip(n);
        return true;
    }
    bool Block(std::vector<BYTE>& d)
    {
        std::uint32_t n = 0;
        if (!U32(n) || n > kMaxData || n > left_) return false;
        d.assign(p_, p_ + n);
        Skip(n);
        return true;
    }
    bool AtEnd() const { return left_ == 0; }

  private:
    void Skip(std::size_t n)
    {
        p_ += n;
        left_ -= n;
    }
    const BYTE* p_;
    std::size_t left_;
};

} // namespace

std::vector<BYTE> Encode(const Frame& f)
{
    std::vector<BYTE> out;
    Writer w(out);
    w.U8(static_cast<BYTE>(f.kind));
    switch (f.kind) {
    case Kind::Connect:
        w.U32(f.instance);
        w.U32(f.pid);
        w.Text(f.service);
        w.Text(f.topic);
        break;
    case Kind::Transaction:
        w.U32(f.id);
        w.U32(f.type);
        w.U32(f.format);
        w.Text(f.item);
        w.Block(f.data.data(), f.data.size());
        break;
    case Kind::ConnectReply:
        w.U8(f.accepted ? 1 : 0);
        break;
    case Kind::Reply:
        w.U32(f.id);
        w.U32(f.status);
        // The flag tells an empty block of data from no data.
        w.U8(f.hasData ? 1 : 0);
        w.Block(f.data.data(), f.data.size());
        break;
    case Kind::AdviseData:
        w.U32(f.format);
        w.Text(f.item);
        w.Block(f.data.data(), f.data.size());
        break;
    }
    return out;
}

std::vector<BYTE> EncodeWithLength(const Frame& f)
{
    // An accepted ConnectReply has the body 03 01 and is sent as 02 00 00 00 03 01.
    const std::vector<BYTE> body = Encode(f);
    std::vector<BYTE> out(4 + body.size());
    dcs::base::StoreLe32(out.data(), static_cast<std::uint32_t>(body.size()));
    std::memcpy(out.data() + 4, body.data(), body.size());
    return out;
}

bool Decode(const BYTE* body, std::size_t size, Frame& f)
{
    f = Frame{};
    // A null body passes this test with size 0 and then fails at the kind byte.
    if (!body && size) return false;
    Reader r(body, size);
    BYTE kind = 0;
    if (!r.U8(kind)) return false;
    bool ok = false;
    switch (kind) {
    case static_cast<BYTE>(Kind::Connect):
        f.kind = Kind::Connect;
        // The && chain fixes the order of the reads and stops at the first failure.
        ok = r.U32(f.instance) && r.U32(f.pid) && r.Text(f.service) && r.Text(f.topic);
        break;
    case static_cast<BYTE>(Kind::Transaction):
        f.kind = Kind::Transaction;
        ok = r.U32(f.id) && r.U32(f.type) && r.U32(f.format) && r.Text(f.item) && r.Block(f.data);
        break;
    case static_cast<BYTE>(Kind::ConnectReply): {
        f.kind = Kind::ConnectReply;
        BYTE a = 0;
        // A flag byte other than 0 or 1 makes the frame malformed.
        ok = r.U8(a) && a <= 1;
        f.accepted = a == 1;
        break;
    }
    case static_cast<BYTE>(Kind::Reply): {
        f.kind = Kind::Reply;
        BYTE h = 0;
        ok = r.U32(f.id) && r.U32(f.status) && r.U8(h) && h <= 1 && r.Block(f.data);
        f.hasData = h == 1;
        break;
    }
    case static_cast<BYTE>(Kind::AdviseData):
        f.kind = Kind::AdviseData;
        ok = r.U32(f.format) && r.Text(f.item) && r.Block(f.data);
        break;
    default:
        return false;
    }
    return ok && r.AtEnd();
}

} // namespace dcs::dde::wire
