// The message engine over loopback: framing on the stream, waited sends and their results,
// the ack thread, the wire kept with one waiting sender, the end of a connection and the bounds.
#include "proxy/tests/ProxyTestSupport.h"

#include "platform/base/Bytes.h"
#include "platform/base/Format.h"
#include "platform/oleaut/Clock.h"
#include "proxy/ErrorText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <set>

using namespace enginetest;

namespace
{

// Socket errors become results as 0x80040000 | (error + 512). Here 10038 (WSAENOTSOCK) + 512 =
// 10550 = 0x2936.
constexpr HRESULT kSocketInvalid = static_cast<HRESULT>(0x80042936u);
// The same sum with WAIT_TIMEOUT: 258 + 512 = 770 = 0x302.
constexpr HRESULT kWaitTimeout = static_cast<HRESULT>(0x80040302u);
// The 13 of an Error line, put through the same sum: 13 + 512 = 525 = 0x20D. That makes it a
// negative HRESULT, which a bare 13 is not.
constexpr HRESULT kResendFailed = static_cast<HRESULT>(0x8004020Du);

// One engine end (the data-server end's acknowledged commands unless told otherwise) and a raw
// peer on the other socket.
class EngineWithRawPeer : public ::testing::Test
{
  protected:
    void SetUp() override { Open(DcsCommand::DataServerEndAcknowledged()); }
    // Makes a fresh connection and puts the engine on one socket and the raw peer on the other.
    // Tests that need another command list, or a new connection in a loop, call TearDown first and
    // then this.
    void Open(const std::vector<int>& acknowledged)
    {
        end = std::make_unique<TestEnd>(acknowledged);
        nsSocket::CBlockingSocket mine;
        MakeSocketPair(mine, peerSocket);
        end->Start(mine);
        peer = std::make_unique<RawPeer>(peerSocket);
    }
    // Also called from inside tests before a new Open, and then once more by the framework. The
    // engine end goes first, while the peer's socket is still open unless the test has closed it.
    void TearDown() override
    {
        end.reset();
        peerSocket.Cleanup();
    }

    // A waited send of line on its own thread.
    WinsockScope winsock;

    // The id and the line are captured by value because the thread runs on after this call
    // returns. An exception from SendVariant is kept in the future and comes out at get(). A
    // future from std::async waits for its thread when it is destroyed, so a test that leaves
    // early with an unanswered send is held until that send ends, before TearDown runs.
    std::future<LONG> SendWaited(LONG id, const std::string& line)
    {
        return std::async(std::launch::async, [this, id, line] {
            _variant_t value;
            DcsCommand::MakeLineValue(line, &value);
            return end->SendVariant(id, &value, true, line.c_str());
        });
    }

    nsSocket::CBlockingSocket peerSocket;
    std::unique_ptr<TestEnd> end;
    std::unique_ptr<RawPeer> peer;
};

} // namespace

// Turns whatever call throws into the HRESULT that the joined error text carries. S_OK means that
// nothing was thrown, not that the call succeeded: its return value is dropped, so a SendVariant
// that returns E_FAIL also gives S_OK here. text is written for the two known exception types and
// otherwise left as it was.
HRESULT enginetest::ThrownResult(const std::function<void()>& call, std::string* text)
{
    try {
        call();
    } catch (const std::string& joined) {
        if (text != nullptr) *text = joined;
        return SplitErrorText(joined, nullptr, nullptr, nullptr);
    } catch (const nsSocket::CBlockingSocketException& e) {
        if (text != nullptr) *text = e.GetErrorText();
        return SplitErrorText(e.GetErrorText(), nullptr, nullptr, nullptr);
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

// --- framing --------------------------------------------------------------------------------

TEST_F(EngineWithRawPeer, TwoBlobsInOneWriteAreBothAnalysedInOrder)
{
    // Both frames go out in one write, so a single receive can deliver them together. A reader
    // that took one receive for one message would lose the second.
    std::vector<BYTE> both = LineBlob("1|Ping|0|0");
    const std::vector<BYTE> second = LineBlob("2|UpdateLink|17|0");
    both.insert(both.end(), second.begin(), second.end());
    peer->Write(both);
    EXPECT_EQ(peer->ReadLine(), "1|qPing|0|0");
    EXPECT_EQ(peer->ReadLine(), "2|qUpdateLink|17|0");
    EXPECT_EQ(end->Lines(), (std::vector<std::string>{"1|Ping|0|0", "2|UpdateLink|17|0"}));
}

TEST_F(EngineWithRawPeer, BlobWrittenByteByByteIsAnalysedOnceWhenComplete)
{
    const std::vector<BYTE> blob = LineBlob("3|StopLink|17|0");
    for (std::size_t i = 0; i < blob.size(); ++i) {
        peer->Write({blob[i]});
        // The first six pauses are longer. They cover the four bytes of the length field and two
        // bytes after it, so the engine gets to see an incomplete length as well as an incomplete
        // body.
        std::this_thread::sleep_for(std::chrono::milliseconds(i < 6 ? 5 : 1));
        // The last byte is left out of this check: once it is written the frame is complete and
        // may already have been analysed.
        if (i + 1 < blob.size()) {
            EXPECT_TRUE(end->Lines().empty()) << i;
        }
    }
    EXPECT_EQ(peer->ReadLine(), "3|qStopLink|17|0");
    EXPECT_EQ(end->Lines(), std::vector<std::string>{"3|StopLink|17|0"});
}

TEST_F(EngineWithRawPeer, ValueRunningPastItsFrameIsUndecodableNotReadFromTheNext)
{
    // A string whose byte count claims 40 bytes in a frame that holds 4, followed by a good blob
    // that would satisfy the count.
    std::vector<BYTE> bad = LineBlob("ab");
    // The string's byte count stands at offset 10, after the 4-byte length field and six more
    // bytes. The length field itself stays correct, so the engine still knows where this frame
    // ends.
    dcs::base::StoreLe32(bad.data() + 10, 40);
    std::vector<BYTE> stream = bad;
    const std::vector<BYTE> good = LineBlob("4|Ping|0|0 and some more text to read");
    stream.insert(stream.end(), good.begin(), good.end());
    // The Error line takes its id from the engine's own counter. Setting the counter to 500 makes
    // the whole line comparable.
    DcsCommand::SetNextMessageIdForTest(500);
    peer->Write(stream);
    EXPECT_EQ(peer->ReadLine(), "500|Error|0|13");
    // This answer shows that the bad frame used up its own bytes and no more. Had the claimed 40
    // bytes been read, the start of this blob would have gone with them.
    EXPECT_EQ(peer->ReadLine(), "4|qPing|0|0");
    EXPECT_EQ(end->Lines(), std::vector<std::string>{"4|Ping|0|0 and some more text to read"});
}

TEST_F(EngineWithRawPeer, LargeArrayGrowsTheBufferAndArrivesWhole)
{
    // An OnNewData array of about 1 MB, then a small line.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 50000);
    for (LONG i = 0; i < 50000; ++i) {
        _variant_t v(static_cast<int>(i));
        // SafeArrayPutElement stores a copy, so v can go at the end of each round.
        SafeArrayPutElement(psa, &i, &v);
    }
    VARIANT values;
    VariantInit(&values);
    values.vt = VT_ARRAY | VT_VARIANT;
    values.parray = psa;
    _variant_t positions(static_cast<int>(1));
    _variant_t array;
    ASSERT_EQ(DcsCommand::MakeOnNewDataArray("6|OnNewData|17|0", &positions, &values, &array), S_OK);
    // A plain VARIANT has no destructor, so the 50000 elements are released by hand. What goes
    // onto the wire next comes from array alone.
    VariantClear(&values);
    peer->Write(BlobOf(array));
    // The small line behind the big one checks that framing still works after the buffer has
    // grown.
    peer->WriteLine("7|Ping|0|0");
    EXPECT_EQ(peer->ReadLine(), "6|qOnNewData|17|0");
    EXPECT_EQ(peer->ReadLine(), "7|qPing|0|0");
    ASSERT_EQ(end->ArrayValues().size(), 1u);
    _variant_t element;
    // Index 2 is the values part, behind the command line and the positions. Its last element,
    // 49999, is read because a cut or shifted tail would show there first.
    ASSERT_EQ(DcsCommand::GetArrayElement(&end->ArrayValues()[0], 2, &element), S_OK);
    ASSERT_EQ(element.vt, VT_ARRAY | VT_VARIANT);
    LONG last = 49999;
    _variant_t lastValue;
    ASSERT_EQ(SafeArrayGetElement(element.parray, &last, &lastValue), S_OK);
    EXPECT_EQ(lastValue.vt, VT_I4);
    EXPECT_EQ(lastValue.lVal, 49999);
}

// --- acknowledgements ------------------------------------------------------------------------

TEST_F(EngineWithRawPeer, AcknowledgementCompletesTheSenderWithItsId)
{
    auto result = SendWaited(5, "5|StartLink|7|M01!COUNTER|0");
    EXPECT_EQ(peer->ReadLine(), "5|StartLink|7|M01!COUNTER|0");
    peer->WriteLine("6|qStartLink|7|99"); // no sender waits for id 6: ignored
    // Gives the engine time to read the foreign acknowledgement. Without the pause the next check
    // would pass merely because the line had not arrived yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    peer->WriteLine("5|qStartLink|7|0");
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(end->PendingCount(), 0u);
    EXPECT_TRUE(end->Lines().empty()); // acknowledgements never reach the line analysis
}

TEST_F(EngineWithRawPeer, AcknowledgementOfACommandThisEndDoesNotResolveGoesToAnalyseLine)
{
    // SetUp has already opened an end with the data-server list, so it is replaced by one with the
    // other list. Which acknowledgements an end resolves is settled when it is built.
    TearDown();
    Open(DcsCommand::CollectionServiceEndAcknowledged());
    end->m_rule = [](const std::string&) { return std::string(); };
    peer->WriteLine("5|qStartLink|7|0");
    // There is no answer for the peer to read here, so the test polls for the line.
    ASSERT_TRUE(WaitUntil([&] { return !end->Lines().empty(); }));
    EXPECT_EQ(end->Lines(), std::vector<std::string>{"5|qStartLink|7|0"});
}

TEST_F(EngineWithRawPeer, UnansweredRequestTimesOutOnTheInjectedClockAndTheLateAckIsDropped)
{
    // SYSTEMTIME has the day of the week as its third field, ahead of the day: the 4 is Thursday
    // and the 17 is the day.
    SYSTEMTIME start{2026, 12, 4, 17, 8, 0, 0, 0};
    ASSERT_TRUE(dcs::clock::SetClockForTest(start, 0.0));
    // Whatever fails below, the sender is let go and the clock runs again.
    struct ClockGuard {
        ~ClockGuard()
        {
            dcs::clock::AdvanceClock(120000);
            dcs::clock::ResetClockForTest();
        }
    } clockGuard;
    std::string text;
    auto result = std::async(std::launch::async, [&] {
        return ThrownResult(
            [&] {
                _variant_t value;
                DcsCommand::MakeLineValue("9|Ping|0|0", &value);
                end->SendVariant(9, &value, true, "9|Ping|0|0");
            },
            &text);
    });
    // The request must be out before the clock moves. A send that began after the advance would
    // count its time from there and end later than expected.
    EXPECT_EQ(peer->ReadLine(), "9|Ping|0|0");
    // The limit is 60000 ms on the injected clock: 59990 leaves the sender waiting and the next 10
    // end the wait. The 200 ms of real time in between would have crossed the limit if the wait
    // followed the system clock.
    dcs::clock::AdvanceClock(59990);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    dcs::clock::AdvanceClock(10);
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(2000)), std::future_status::ready);
    EXPECT_EQ(result.get(), kWaitTimeout);
    std::string message, extra, function;
    // The extra text names the step, the two ends and the comment, which is the last argument
    // given to SendVariant.
    SplitErrorText(text, &message, &extra, &function);
    EXPECT_EQ(message, "WAIT_TIMEOUT");
    EXPECT_EQ(extra, "Auf Ergebnis warten.; ZDas -> ZDcs; szComment= 9|Ping|0|0");
    EXPECT_EQ(function, "CBasicDcsObj::SendVariant");

    peer->WriteLine("9|qPing|0|0"); // too late: nobody waits
    peer->WriteLine("10|Ping|0|0"); // and the connection goes on
    EXPECT_EQ(peer->ReadLine(), "10|qPing|0|0");
    EXPECT_EQ(end->PendingCount(), 0u);
}

// --- the wire kept with one waiting sender ----------------------------------------------------

TEST_F(EngineWithRawPeer, GarbageBlobIsAnsweredWithTheErrorLineAndTheConnectionStays)
{
    DcsCommand::SetNextMessageIdForTest(77);
    // The length field holds 14 and counts itself, which matches the 14 bytes written. The frame
    // is therefore well bounded and just its content is undecodable, so the engine can answer and
    // go on with the next frame.
    std::vector<BYTE> garbage = {14, 0, 0, 0, 1, 0, 0, 0, 0x99, 0x99, 1, 2, 3, 4};
    peer->Write(garbage);
    EXPECT_EQ(peer->ReadLine(), "77|Error|0|13");
    peer->WriteLine("12|Ping|0|0");
    EXPECT_EQ(peer->ReadLine(), "12|qPing|0|0");
    EXPECT_EQ(end->m_closedCalls.load(), 0);
}

TEST_F(EngineWithRawPeer, ErrorLineSendsTheSameBlobAgainAndThreeGiveTheLibraryCode)
{
    // One Error, then the acknowledgement: two sendings, result 0.
    auto first = SendWaited(20, "20|StopLink|17|0");
    std::vector<BYTE> sent, again;
    ASSERT_TRUE(peer->ReadFrame(sent));
    // The Error line carries an id of its own, 1 and not 20, so it cannot be matched by id. It is
    // taken to concern the one sender that is waiting.
    peer->WriteLine("1|Error|0|13");
    ASSERT_TRUE(peer->ReadFrame(again));
    // The repeat is byte for byte the first sending, message id included, so the later
    // acknowledgement of 20 still fits.
    EXPECT_EQ(again, sent);
    peer->WriteLine("20|qStopLink|17|0");
    EXPECT_EQ(first.get(), 0);

    // Three Error lines: three sendings in all, then 0x8004020D (13 would read as success).
    auto second = SendWaited(21, "21|StopLink|18|0");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer->ReadFrame(again)) << i;
        EXPECT_EQ(again, LineBlob("21|StopLink|18|0"));
        peer->WriteLine(dcs::base::Format("%d|Error|0|13", 2 + i));
    }
    EXPECT_EQ(second.get(), kResendFailed);
    // 100 ms of silence stands for "nothing more is sent". The sender has already returned by now,
    // so no wait is left that could cause another sending.
    EXPECT_FALSE(peer->Readable(100)); // no fourth sending
}

TEST_F(EngineWithRawPeer, PresetOnNewDataFailureEndsTheWaitingSenderWithEFail)
{
    TearDown();
    Open(DcsCommand::CollectionServiceEndAcknowledged());
    // Both stay empty because the test is about the answer and not the data.
    _variant_t positions, values;
    _variant_t array;
    ASSERT_EQ(DcsCommand::MakeOnNewDataArray("30|OnNewData|17|0", &positions, &values, &array), S_OK);
    auto result = std::async(std::launch::async, [&] { return end->SendVariant(30, &array, true, "OnNewData"); });
    std::vector<BYTE> frame;
    ASSERT_TRUE(peer->ReadFrame(frame));
    // The line is a constant and not built from request 30. As with the Error line, it reaches the
    // sender because that is the one waiting.
    peer->WriteLine(DcsCommand::kOnNewDataFailedLine);
    EXPECT_EQ(result.get(), E_FAIL);
}

TEST_F(EngineWithRawPeer, ValueThatIsNeitherLineNorArrayGetsNoAnswerAndNoError)
{
    // Both values decode properly but are of no use to the engine: a number, and an array whose
    // elements are VT_I4 instead of VARIANT. This differs from a blob that cannot be decoded,
    // which is answered with an Error line.
    _variant_t number(static_cast<int>(5));
    peer->Write(BlobOf(number));
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 2);
    VARIANT ints;
    VariantInit(&ints);
    ints.vt = VT_ARRAY | VT_I4;
    ints.parray = psa;
    peer->Write(BlobOf(ints));
    VariantClear(&ints);
    // Serves as a marker. Answers come back in order, so an answer to either of the two earlier
    // blobs would be read before this one.
    peer->WriteLine("40|Ping|0|0");
    EXPECT_EQ(peer->ReadLine(), "40|qPing|0|0"); // the first thing that comes back
    EXPECT_EQ(end->Lines(), std::vector<std::string>{"40|Ping|0|0"});
    EXPECT_TRUE(end->Arrays().empty());
    EXPECT_EQ(end->GetLastErrorText(), "");
}

// --- the end of a connection -----------------------------------------------------------------

TEST_F(EngineWithRawPeer, PeerThatClosesOrResetsWakesWaitingSendersAtOnce)
{
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        std::vector<std::future<HRESULT>> waiting;
        for (int i = 0; i < 3; ++i)
            waiting.push_back(std::async(std::launch::async, [this, i] {
                return ThrownResult([this, i] {
                    _variant_t value;
                    DcsCommand::MakeLineValue("50|Ping|0|0", &value);
                    end->SendVariant(50 + i, &value, true, "Ping");
                });
            }));
        for (int i = 0; i < 3; ++i)
            ASSERT_FALSE(peer->ReadLine().empty());
        // With all three lines read and all three senders registered, each of them is in its wait
        // when the connection goes. Otherwise one could fail in the send itself, which is another
        // path.
        ASSERT_TRUE(WaitUntil([&] { return end->PendingCount() == 3; }));
        // Taken before the close and used for all three senders, so they share one limit of
        // kPromptMs instead of getting one each in turn.
        const auto closed = std::chrono::steady_clock::now();
        if (reset) {
            // A close with lingering off: the engine's receive fails with a connection reset.
            const linger off{1, 0};
            // l_onoff 1 with l_linger 0 makes close send a reset instead of an orderly end. The
            // handle is exchanged for 0 as it is closed, so the Cleanup in TearDown finds nothing
            // to close a second time.
            dcs::net::setsockopt(peerSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
            ::close(static_cast<int>(peerSocket.m_hSocket.exchange(0)));
        } else {
            peerSocket.Cleanup();
        }
        for (auto& w : waiting) {
            ASSERT_EQ(w.wait_until(closed + std::chrono::milliseconds(kPromptMs)), std::future_status::ready);
            EXPECT_EQ(w.get(), kSocketInvalid);
        }
        // The end must be complete before the counter is read, or a second notification could
        // still be on its way.
        end->WaitForEnd();
        EXPECT_EQ(end->m_closedCalls.load(), 1);
        // Later senders fail at once with the missing socket (a recorded receive error, after a
        // reset, makes the unwaited send an unknown error).
        EXPECT_EQ(ThrownResult([this] { end->SendCommand(60, CMD_PING, 0, 0, true, false); }), kSocketInvalid);
        EXPECT_EQ(ThrownResult([this] { end->SendCommand(61, CMD_PING, 0, 0, false, false); }),
                  reset ? E_FAIL : kSocketInvalid);
        // The connection is used up, so the next round needs a new one. After the last round the
        // new end is simply taken down by the framework.
        TearDown();
        Open(DcsCommand::DataServerEndAcknowledged());
    }
}

TEST_F(EngineWithRawPeer, ShutdownFlagKeepsTcpConnectionClosedQuiet)
{
    // Has to be set before the peer closes, since the flag is looked at when the connection ends.
    end->SetShutdownFlag();
    peerSocket.Cleanup();
    // Without this wait the count could be 0 just because the end had not been noticed yet.
    end->WaitForEnd();
    EXPECT_EQ(end->m_closedCalls.load(), 0);
}

TEST_F(EngineWithRawPeer, LengthFieldOutOfBoundsClosesTheConnection)
{
    // The values are the largest 32-bit number, one more than 50 MiB (50 * 1024 * 1024 =
    // 52428800), and 3, which is less than the four bytes of the field itself. No body follows, so
    // the engine has to decide on the length alone and not wait for more bytes.
    for (std::uint32_t length : {0xFFFFFFFFu, 52428801u, 3u}) {
        SCOPED_TRACE(length);
        BYTE field[4];
        dcs::base::StoreLe32(field, length);
        peer->Write(std::vector<BYTE>(field, field + 4));
        EXPECT_TRUE(peer->SeesEnd(2000));
        end->WaitForEnd();
        EXPECT_EQ(end->m_closedCalls.load(), 1);
        TearDown();
        Open(DcsCommand::DataServerEndAcknowledged());
    }
}

TEST_F(EngineWithRawPeer, PeerQueuingTooManyRequestsIsClosed)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the engine in its first request so that the others pile up in the queue. The shared
    // future is copied into the gate and can be waited on again and again; once released, later
    // requests pass straight through.
    end->m_gate = [released] { released.wait(); };
    std::vector<BYTE> burst;
    // The number must stay above kMaxQueuedRequests by more than the one request held at the gate.
    // If that bound is raised, raise this too.
    for (int i = 1; i <= 1100; ++i) {
        const std::vector<BYTE> one = LineBlob(dcs::base::Format("%d|Ping|0|0", i));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // The write may block or fail once the engine stops reading, so it has its own thread. The
    // exception is swallowed because one that leaves a std::thread ends the process.
    std::thread writer([&] {
        try {
            peerSocket.Send(reinterpret_cast<const char*>(burst.data()), static_cast<int>(burst.size()));
        } catch (...) {
        }
    });
    // The outcome is stored and checked further down. Leaving the test here would keep the gate
    // shut and destroy a thread that has not been joined, which terminates the program.
    const bool closed = WaitUntil([&] { return end->IsConnectionEnded(); }, 5000);
    release.set_value();
    writer.join();
    EXPECT_TRUE(closed);
    end->WaitForEnd();
    // The extra one is the request that had already left the queue and stood at the gate.
    EXPECT_LE(end->Lines().size(), CBasicDcsObj::kMaxQueuedRequests + 1);
}

TEST_F(EngineWithRawPeer, ReaderThatStopsEndsTheConnectionThroughTheSendTimeout)
{
    // The peer never reads: the socket's send time-out (2000 ms) ends the write part-way.
    std::string big(4 * 1024 * 1024, 'x');
    // Characters take two bytes on the wire (the frame for "ab" holds 4), so one sending is about
    // 8 MiB.
    _variant_t value;
    DcsCommand::MakeLineValue(big, &value);
    HRESULT hr = S_OK;
    const auto start = std::chrono::steady_clock::now();
    // The socket buffers may swallow part of the data, so up to eight sendings are tried and the
    // first failure stops the loop.
    for (int i = 0; i < 8 && hr == S_OK; ++i)
        hr = ThrownResult([&] { end->SendVariant(70, &value, false, "big"); });
    EXPECT_NE(hr, S_OK);
    // Eight unbounded writes would never end; the bound leaves room for a loaded sanitizer run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // A frame cut off part-way cannot be followed by another, because the peer would take the next
    // bytes as its missing rest. The failed send therefore ends the connection.
    end->WaitForEnd();
    EXPECT_TRUE(end->IsConnectionEnded());
    EXPECT_EQ(end->m_closedCalls.load(), 1);
}

// --- two engine ends ------------------------------------------------------------------------

class TwoEnds : public ::testing::Test
{
  protected:
    // Declared before the ends so that it is built first and destroyed last; sockets need Windows
    // Sockets running for as long as they exist.
    WinsockScope winsock;
    void SetUp() override
    {
        // The two ends mirror each other: each has the command list for the requests it sends
        // itself, and the names are swapped.
        dataServerEnd = std::make_unique<TestEnd>(DcsCommand::DataServerEndAcknowledged(), "ZDas", "ZDcs");
        serviceEnd = std::make_unique<TestEnd>(DcsCommand::CollectionServiceEndAcknowledged(), "ZDcs", "ZDas");
        nsSocket::CBlockingSocket a, b;
        MakeSocketPair(a, b);
        dataServerEnd->Start(a);
        serviceEnd->Start(b);
    }
    void TearDown() override
    {
        dataServerEnd.reset();
        serviceEnd.reset();
    }
    std::unique_ptr<TestEnd> dataServerEnd, serviceEnd;
};

TEST_F(TwoEnds, CommandsAndArraysBothWays)
{
    // Builds the acknowledgement from the line received. Number(2) is the third field, so
    // "2|UpdateLink|17|0" would give 17. StopLink is answered with E_FAIL so that a result other
    // than 0 is seen to travel back.
    serviceEnd->m_rule = [](const std::string& line) {
        const DcsCommand::CCommandLine cl(line);
        return DcsCommand::FormatCommandLine(cl.MsgId(), cl.Command(), cl.Number(2),
                                             cl.Command() == CMD_STOPLINK ? E_FAIL : 0, true);
    };
    const LONG id = DcsCommand::NextMessageId();
    _variant_t line;
    // The id in the line and the id given to SendVariant must be the same: the answer repeats the
    // one in the line, and the sender waits for the other.
    DcsCommand::MakeLineValue(DcsCommand::FormatStartLink(id, 17, "M01!COUNTER", 2), &line);
    EXPECT_EQ(dataServerEnd->SendVariant(id, &line, true, "StartLink"), 0);
    const LONG stopId = DcsCommand::NextMessageId();
    // A failure reported by the other end is returned as the result. It is not thrown, unlike a
    // time-out or a lost connection.
    EXPECT_EQ(dataServerEnd->SendCommand(stopId, CMD_STOPLINK, 17, 0, true, false), E_FAIL);

    // OnNewData from the service's side, as an array of three.
    _variant_t positions(static_cast<int>(4)), values(static_cast<int>(123));
    _variant_t array;
    const LONG dataId = DcsCommand::NextMessageId();
    ASSERT_EQ(DcsCommand::MakeOnNewDataArray(DcsCommand::FormatCommandLine(dataId, CMD_ONNEWDATA, 17, 0, false),
                                             &positions, &values, &array),
              S_OK);
    EXPECT_EQ(serviceEnd->SendVariant(dataId, &array, true, "OnNewData"), 0);
    ASSERT_EQ(dataServerEnd->Arrays().size(), 1u);
    EXPECT_EQ(dataServerEnd->Arrays()[0], DcsCommand::FormatCommandLine(dataId, CMD_ONNEWDATA, 17, 0, false));
    _variant_t element;
    ASSERT_EQ(DcsCommand::GetArrayElement(&dataServerEnd->ArrayValues()[0], 2, &element), S_OK);
    EXPECT_EQ(element.vt, VT_I4);
    EXPECT_EQ(element.lVal, 123);
}

TEST_F(TwoEnds, ManyThreadsWaitingOnOneConnectionEachGetTheirOwnResult)
{
    // The answer carries the request id as result, so that every sender can tell its own.
    std::atomic<int> malformed{0};
    // The address is derived from the request number, so a line mixed from two senders' frames
    // would not agree with itself. The rule runs on an engine thread while the test waits, hence
    // the atomic counter.
    serviceEnd->m_rule = [&malformed](const std::string& line) {
        const DcsCommand::tagStartLinkLine sl = DcsCommand::ReadStartLink(DcsCommand::CCommandLine(line));
        if (sl.strAddress != dcs::base::Format("M%d!COUNTER", static_cast<int>(sl.lRequestId))) ++malformed;
        return DcsCommand::FormatCommandLine(sl.lMsgId, CMD_STARTLINK, sl.lRequestId, sl.lRequestId, true);
    };
    constexpr int kThreads = 8, kSends = 500;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i) {
                // Unique for every sending, since i stays below the step of 100000. The numbers
                // run from 1000 to 1000 + 7 * 100000 + 499 = 701499.
                const LONG request = 1000 + t * 100000 + i; // never 13, which asks for another sending
                const LONG id = DcsCommand::NextMessageId();
                _variant_t value;
                DcsCommand::MakeLineValue(
                    DcsCommand::FormatStartLink(id, request,
                                                dcs::base::Format("M%d!COUNTER", static_cast<int>(request)), 0),
                    &value);
                try {
                    if (dataServerEnd->SendVariant(id, &value, true, "StartLink") != request) ++wrong;
                } catch (...) {
                    // Counted here because an exception that leaves the thread function would end
                    // the process.
                    ++failed;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(malformed.load(), 0);
    // 8 * 500 = 4000 lines: none was lost and none was sent twice.
    EXPECT_EQ(serviceEnd->Lines().size(), static_cast<std::size_t>(kThreads * kSends));
    EXPECT_EQ(serviceEnd->GetLastErrorText(), "");
}

TEST_F(TwoEnds, ResultsOfOwnRequestsArriveWhileARequestRuns)
{
    // The data-server end runs a request that itself sends a waited command to the service end:
    // its result must arrive on the receive thread while the ack thread is busy.
    dataServerEnd->m_rule = [this](const std::string& line) {
        const DcsCommand::CCommandLine cl(line);
        const LONG inner = DcsCommand::NextMessageId();
        const LONG r = dataServerEnd->SendCommand(inner, CMD_PING, 0, 0, true, false);
        return DcsCommand::FormatCommandLine(cl.MsgId(), cl.Command(), 0, r == 0 ? 0 : E_FAIL, true);
    };
    serviceEnd->m_rule = [](const std::string& line) {
        const DcsCommand::CCommandLine cl(line);
        return DcsCommand::FormatCommandLine(cl.MsgId(), cl.Command(), 0, 0, true);
    };
    // The path is DcsReady to the data-server end, Ping back to the service end, the result of the
    // Ping, and last the result of DcsReady. A 0 here means that both waits were met.
    const LONG id = DcsCommand::NextMessageId();
    EXPECT_EQ(serviceEnd->SendCommand(id, CMD_DCSREADY, 0, 0, true, false), 0);
}

TEST(EngineWithoutSocket, ReceiveEndsAtOnceAndSendsFailWithTheMissingSocket)
{
    WinsockScope winsock;
    TestEnd end(DcsCommand::DataServerEndAcknowledged());
    // Runs on the test's own thread, as Start was not called. The closing is reported once even
    // though there never was a connection.
    end.BasicReceive("NoSocket"); // returns: there is nothing to receive from
    EXPECT_EQ(end.m_closedCalls.load(), 1);
    std::string message;
    SplitErrorText(end.GetLastErrorText(), &message, nullptr, nullptr);
    EXPECT_EQ(message, "Socket invalid");
    // The recorded receive error makes later failures unknown errors (E_FAIL), as the callers see
    // them; the waited send names the ended connection.
    EXPECT_EQ(ThrownResult([&] { end.SendCommand(1, CMD_PING, 0, 0, true, false); }), kSocketInvalid);
    EXPECT_EQ(ThrownResult([&] { end.SendCommand(2, CMD_PING, 0, 0, false, false); }), E_FAIL);
}
