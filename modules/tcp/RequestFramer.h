// How the TCP module cuts a client's byte stream into requests.
//
// A request ends at its NUL, however many receives brought it; NULs right behind a request are
// skipped. Bytes without a NUL are a request at once while fewer than kHoldFrom have arrived and
// nothing more waits in the socket (older clients send no terminator and wait for the reply);
// from kHoldFrom bytes on they wait for their NUL or a pause of kPauseMs without a byte. A
// request over kMaxRequest bytes is refused and dropped up to its NUL or the next pause. One
// byte 0x11 or 0x03 received alone closes the connection.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CRequestFramer
{
  public:
    static constexpr std::size_t kHoldFrom = 1024;
    static constexpr std::size_t kMaxRequest = 65536;
    static constexpr unsigned kPauseMs = 200;

    enum class tagKind { Request, TooLong, Close };
    struct tagEvent {
        tagKind kind;
        std::string text; // the request (Request)
    };

    // One receive's bytes; bMoreWaiting: further bytes already wait in the socket.
    void Feed(const char* pData, std::size_t nLength, bool bMoreWaiting, std::vector<tagEvent>& out);
    // kPauseMs passed without a byte while Holding().
    void Pause(std::vector<tagEvent>& out);
    // Bytes are held (or being dropped): the caller waits at most kPauseMs for more.
    bool Holding() const noexcept { return !m_pending.empty() || m_bDropping; }

  private:
    void Cut(bool bMoreWaiting, std::vector<tagEvent>& out);

    std::string m_pending;
    bool m_bSkipNuls = false; // NULs right after a request are no request
    bool m_bDropping = false; // the rest of a refused request is being dropped
};
