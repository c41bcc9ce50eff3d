// The bytes of a DDE conversation between two processes.
//
// A conversation is one connection to the service's socket (LocalSocket.h framing: a 4-byte
// little-endian length and that many bytes). Every frame body starts with its kind (one byte);
// integers are little-endian; a text or a block of data is a 32-bit length and its bytes. Names
// travel in UTF-8 whatever the ANSI code page of either process.
//
//   client -> server
//     Connect      instance u32, pid u32, service text, topic text          (first frame only)
//     Transaction  id u32, type u32 (XTYP_*), format u32, item text, data block
//   server -> client
//     ConnectReply accepted u8
//     Reply        id u32, status u32 (DDE_FACK, DDE_FBUSY or 0), has data u8, data block
//     AdviseData   format u32, item text, data block
//
// Decoding checks every length against the bytes left before it reads; a frame with bytes left
// over, an unknown kind or a text above kMaxName bytes is malformed.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dcs::dde::wire
{

// The longest name (service, topic, item) that travels: DDEML names are atoms of at most 255
// characters; UTF-8 may take up to three bytes for each.
constexpr std::size_t kMaxName = 1024;
// The largest data block of one transaction.
constexpr std::size_t kMaxData = std::size_t{16} << 20;

enum class Kind : BYTE {
    Connect = 1,
    Transaction = 2,
    ConnectReply = 3,
    Reply = 4,
    AdviseData = 5,
};

struct Frame {
    Kind kind = Kind::Connect;
    std::uint32_t instance = 0; // Connect
    std::uint32_t pid = 0;      // Connect
    std::string service;        // Connect
    std::string topic;          // Connect
    std::uint32_t id = 0;       // Transaction, Reply
    std::uint32_t type = 0;     // Transaction
    std::uint32_t format = 0;   // Transaction, AdviseData
    std::string item;           // Transaction, AdviseData
    bool accepted = false;      // ConnectReply
    std::uint32_t status = 0;   // Reply
    bool hasData = false;       // Reply
    std::vector<BYTE> data;     // Transaction, Reply, AdviseData
};

// The frame's body, without the length prefix.
std::vector<BYTE> Encode(const Frame& f);
// The body with its 4-byte length in front, ready to send.
std::vector<BYTE> EncodeWithLength(const Frame& f);
// Decodes a frame body; false when it is malformed (f is then unspecified).
bool Decode(const BYTE* body, std::size_t size, Frame& f);

} // namespace dcs::dde::wire
