/*
 * Tests Rfc2217Client, a client for the telnet COM-PORT-OPTION that runs without sockets or clocks
 * of its own. Bytes from the server go in through feed; bytes to send, received payload and
 * protocol events are taken out with takeOutgoing, takeReceived and takeEvents. Time enters only
 * as the TimePoint passed to each request and to expire. Helpers build telnet byte sequences,
 * bring a client past the opening exchange, and render events as short strings so whole event
 * lists can be compared. Data-driven tests cover option negotiation, parsing of the server stream
 * under every split, escaping outgoing payload, request encoding, reply timeouts, and the limits
 * that hold against hostile input.
 */
#include "serial/rfc2217/rfc2217.h"

#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

using Client = Rfc2217Client;
using Cmd = Client::Command;
using Action = std::function<void(Client &, Client::TimePoint)>;
// Lets a std::function be a QTest data column, so each row can carry its own client set-up.
Q_DECLARE_METATYPE(Action)

namespace {

// Telnet command codes. IAC starts every command, and a doubled IAC stands for one 0xFF data byte.
constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240,
              NOP = 241;
// Telnet option codes, with 44 being COM-PORT-OPTION.
constexpr int BINARY = 0, ECHO = 1, SGA = 3, NAWS = 31, COMPORT = 44;

// Each int is truncated to one char, so values are given in the range 0 to 255.
QByteArray bytes(std::initializer_list<int> list) {
    QByteArray b;
    for (int v : list)
        b.append(char(v));
    return b;
}

// Wraps a body in a COM-PORT-OPTION subnegotiation. The body is not escaped, so rows containing
// 0xFF write IAC twice themselves.
QByteArray sb(std::initializer_list<int> body) {
    return bytes({IAC, SB, COMPORT}) + bytes(body) + bytes({IAC, SE});
}

// What a server that agrees to everything this client asks says.
QByteArray agreement() {
    // It answers each of the client's opening offers: WILL and DO for BINARY and SGA, and DO for
    // COM-PORT-OPTION, which the client offered with WILL.
    return bytes(
        {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, DO, COMPORT});
}

// Bytes 0 to 255 in order, used to check that every value passes through escaping both ways.
QByteArray allByteValues() {
    QByteArray b;
    for (int v = 0; v < 256; ++v)
        b.append(char(v));
    return b;
}

// Telnet escaping: every 0xFF is followed by another, so {'A', 0xFF} becomes {'A', 0xFF, 0xFF}.
QByteArray doubled(const QByteArray &payload) {
    QByteArray b;
    for (char c : payload) {
        b.append(c);
        if (quint8(c) == 0xFF)
            b.append(c);
    }
    return b;
}

// Only offsets from this point matter to the client, so a default time point is enough.
const Client::TimePoint t0{};

// A NotConfirmed event whose text starts with "the server answered" means the server did reply,
// with a value the client cannot use; it is shown as "unusable". Other NotConfirmed events had no
// usable answer at all. Modem and line values are shown as two lowercase hex digits.
QString describe(const Client::Event &e) {
    using T = Client::Event::Type;
    switch (e.type) {
    case T::Negotiated:
        return u"negotiated"_s;
    case T::Confirmed:
        return u"confirmed %1 %2 asked %3"_s.arg(int(e.command)).arg(e.value).arg(e.requested);
    case T::NotConfirmed:
        if (e.text.startsWith(u"the server answered"))
            return u"unusable %1 %2 asked %3"_s.arg(int(e.command)).arg(e.value).arg(e.requested);
        return u"not confirmed %1 asked %2"_s.arg(int(e.command)).arg(e.requested);
    case T::Reported:
        return u"reported %1 %2"_s.arg(int(e.command)).arg(e.value);
    case T::ModemState:
        return u"modem 0x%1"_s.arg(e.value, 2, 16, QChar(u'0'));
    case T::LineStateNotify:
        return u"line 0x%1"_s.arg(e.value, 2, 16, QChar(u'0'));
    case T::FlowSuspend:
        return u"suspend"_s;
    case T::FlowResume:
        return u"resume"_s;
    case T::ProtocolError:
        return u"error"_s;
    case T::Broken:
        return u"broken"_s;
    }
    return {};
}

QStringList describe(const std::vector<Client::Event> &events) {
    QStringList out;
    for (const auto &e : events)
        out << describe(e);
    return out;
}

// A client past the opening exchange, with everything taken.
void negotiate(Client &c) {
    c.start(t0);
    c.feed(agreement());
    c.takeOutgoing();
    c.takeEvents();
}

struct Output {
    QByteArray payload;
    QStringList events;
};

// Feeds a stream in the given pieces to a negotiated client after `setup`.
Output run(const Action &setup, const QList<QByteArray> &pieces) {
    // A fresh client for every call, so differently split runs of the same stream share no state.
    Client c;
    negotiate(c);
    setup(c, t0);
    // Bytes the set-up's requests put out are dropped; only what the stream produces is compared.
    c.takeOutgoing();
    Output out;
    for (const QByteArray &p : pieces)
        c.feed(p);
    out.payload = c.takeReceived();
    out.events = describe(c.takeEvents());
    return out;
}

} // namespace

class TestRfc2217 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startAsksForOptions();
    void negotiation_data();
    void negotiation();
    void serverStream_data();
    void serverStream();
    void payloadOut_data();
    void payloadOut();
    void requestBytes_data();
    void requestBytes();
    void requestsHeldUntilComPortAgreed();
    void comPortRefused();
    void unansweredControlStallsNothing();
    void unansweredSettingTimesOut();
    void signatureRequested();
    void negotiationNeverAnswered();
    void hostileServer_data();
    void hostileServer();
};

// Before start nothing is queued. start queues the client's offers and the first reply deadline.
void TestRfc2217::startAsksForOptions() {
    Client c;
    QVERIFY(!c.takeOutgoing().size());
    c.start(t0);
    QCOMPARE(c.takeOutgoing(), bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO,
                                      SGA, IAC, WILL, COMPORT}));
    QVERIFY(!c.negotiated());
    QVERIFY(c.nextDeadline() == t0 + Client::kReplyTimeout);
    // A second start does not repeat the offers.
    c.start(t0); // a second start asks nothing again
    QVERIFY(c.takeOutgoing().isEmpty());
}

void TestRfc2217::negotiation_data() {
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("negotiated");
    QTest::addColumn<bool>("binary"); // both ways
    QTest::addColumn<bool>("comPort");

    // The answer column holds everything the client sends back after its opening offers; empty
    // means nothing.
    QTest::newRow("server agrees to everything")
        << agreement() << QByteArray() << true << true << true;
    // ser2net offers COM-PORT-OPTION itself too; agreeing takes one DO, once.
    QTest::newRow("server offers com port as well")
        << agreement() + bytes({IAC, WILL, COMPORT, IAC, WILL, COMPORT})
        << bytes({IAC, DO, COMPORT}) << true << true << true;
    QTest::newRow("agreements repeated are not answered (no loop)")
        << agreement() + agreement() << QByteArray() << true << true << true;
    QTest::newRow("com port refused") << bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA,
                                                IAC, DO, SGA, IAC, DONT, COMPORT})
                                      << QByteArray() << true << true << false;
    QTest::newRow("binary refused both ways") << bytes({IAC, WONT, BINARY, IAC, DONT, BINARY, IAC,
                                                        WILL, SGA, IAC, DO, SGA, IAC, DO, COMPORT})
                                              << QByteArray() << true << false << true;
    QTest::newRow("options we do not do are refused")
        << agreement() + bytes({IAC, WILL, ECHO, IAC, DO, NAWS})
        << bytes({IAC, DONT, ECHO, IAC, WONT, NAWS}) << true << true << true;
    // An option that is already off draws no reply to its refusal; replying would start a loop of
    // refusals.
    QTest::newRow("refusing what is already off is not answered")
        << agreement() + bytes({IAC, WONT, ECHO, IAC, DONT, NAWS}) << QByteArray() << true << true
        << true;
    // The server's WONT BINARY draws DONT, and its DONT BINARY draws WONT. The second WONT finds
    // BINARY already off and draws nothing, giving exactly DONT, WONT.
    QTest::newRow("server turns binary off afterwards")
        << agreement() + bytes({IAC, WONT, BINARY, IAC, DONT, BINARY, IAC, WONT, BINARY})
        << bytes({IAC, DONT, BINARY, IAC, WONT, BINARY}) << true << false << true;
    QTest::newRow("server turns binary on again")
        << agreement() + bytes({IAC, WONT, BINARY, IAC, WILL, BINARY})
        << bytes({IAC, DONT, BINARY, IAC, DO, BINARY}) << true << true << true;
    // SGA and COM-PORT-OPTION are never answered, so negotiation does not finish and no event is
    // given.
    QTest::newRow("part answered")
        << bytes({IAC, WILL, BINARY, IAC, DO, BINARY}) << QByteArray() << false << true << false;
}

void TestRfc2217::negotiation() {
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, answer);
    QFETCH(bool, negotiated);
    QFETCH(bool, binary);
    QFETCH(bool, comPort);

    // Byte by byte as well as whole: state carries across feeds.
    for (const bool split : {false, true}) {
        Client c;
        c.start(t0);
        c.takeOutgoing();
        if (split)
            for (char b : server)
                c.feed(&b, 1);
        else
            c.feed(server);
        QCOMPARE(c.takeOutgoing(), answer);
        QCOMPARE(c.negotiated(), negotiated);
        QCOMPARE(c.binaryIn() && c.binaryOut(), binary);
        QCOMPARE(c.comPort(), comPort);
        // One Negotiated event when negotiation finishes, none otherwise.
        QCOMPARE(c.takeEvents().size(), size_t(negotiated ? 1 : 0));
        QVERIFY(c.takeReceived().isEmpty());
    }
}

void TestRfc2217::serverStream_data() {
    QTest::addColumn<Action>("setup");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("events");

    const Action none = [](Client &, Client::TimePoint) {};
    // Event strings carry the client-side command code. Server replies use that code plus 100, so
    // reply 101 confirms command 1.
    const QString baud = QString::number(int(Cmd::SetBaudRate));
    const QString parity = QString::number(int(Cmd::SetParity));
    const QString control = QString::number(int(Cmd::SetControl));

    QTest::newRow("plain data") << none << "hello\r\n"_ba
                                << "hello\r\n"_ba << QStringList();
    // Doubled 0xFF on the wire comes back as one byte, and every other value passes unchanged.
    QTest::newRow("all byte values, 0xFF doubled")
        << none << doubled(allByteValues()) << allByteValues() << QStringList();
    // No newline translation: CR NUL and a lone CR reach the payload as they arrived.
    QTest::newRow("CR NUL and lone CR kept as sent") << none << "a\r\0b\r"_ba
                                                     << "a\r\0b\r"_ba << QStringList();
    // Two doubled pairs give two 0xFF bytes, and the final pair after 'x' gives one more.
    QTest::newRow("runs of 0xFF") << none << bytes({IAC, IAC, IAC, IAC, 'x', IAC, IAC})
                                  << bytes({0xFF, 0xFF, 'x', 0xFF}) << QStringList();
    QTest::newRow("bare commands dropped")
        << none << bytes({'a', IAC, NOP, 'b', IAC, 249 /* GA */, 'c'}) << "abc"_ba << QStringList();
    // A whole subnegotiation of another option is skipped, including its escaped 0xFF, and the
    // data on both sides joins up.
    QTest::newRow("other subnegotiation dropped")
        << none << "a"_ba + bytes({IAC, SB, 24, 1, IAC, IAC, IAC, SE}) + "b"_ba
        << "ab"_ba << QStringList();
    QTest::newRow("unasked modem state between data") << none << "ab"_ba + sb({107, 0xB0}) + "cd"_ba
                                                      << "abcd"_ba << QStringList{u"modem 0xb0"_s};
    QTest::newRow("modem state with delta bits")
        << none << sb({107, 0x31}) + sb({107, 0x22}) << QByteArray()
        << QStringList{u"modem 0x31"_s, u"modem 0x22"_s};
    // 115200 is 0x0001C200, so the four value bytes are 00 01 C2 00.
    QTest::newRow("baud confirmed, 4 bytes big-endian")
        << Action([](Client &c, auto now) { c.setBaudRate(115200, now); })
        << sb({101, 0x00, 0x01, 0xC2, 0x00}) << QByteArray()
        << QStringList{u"confirmed %1 115200 asked 115200"_s.arg(baud)};
    // 0xFF00 = 65280 goes over the wire as 00 00 FF 00 with the 0xFF doubled. The reply matches
    // the request but is shown as unusable.
    QTest::newRow("baud with a 0xFF byte in the value (no rate we run)")
        << Action([](Client &c, auto now) { c.setBaudRate(0xFF00, now); })
        << sb({101, 0, 0, IAC, IAC, 0}) << QByteArray()
        << QStringList{u"unusable %1 65280 asked 65280"_s.arg(baud)};
    // Events come in arrival order, not request order: the parity reply arrives before the baud
    // reply. 9600 is 0x2580, the escaped pair adds one 0xFF between x and y, and reply 104
    // confirms stop size 2.
    QTest::newRow("replies interleaved with data and notifications")
        << Action([](Client &c, auto now) {
               c.setBaudRate(9600, now);
               c.setParity(Client::Parity::Space, now);
               c.setStopSize(Client::StopSize::Two, now);
           })
        << "x"_ba + sb({107, 0x30}) + "\xFF\xFF"_ba + sb({103, 5}) + "y"_ba +
               sb({101, 0, 0, 0x25, 0x80}) + sb({104, 2}) + "z"_ba
        << "x\xFFyz"_ba
        << QStringList{u"modem 0x30"_s, u"confirmed %1 5 asked 5"_s.arg(parity),
                       u"confirmed %1 9600 asked 9600"_s.arg(baud), u"confirmed 4 2 asked 2"_s};
    // A reply with another value still confirms the request, reporting both the stored and the
    // asked value.
    QTest::newRow("server stores another value than asked")
        << Action([](Client &c, auto now) { c.setParity(Client::Parity::Mark, now); })
        << sb({103, 3}) << QByteArray() << QStringList{u"confirmed %1 3 asked 4"_s.arg(parity)};
    // Replies to the same command are matched to requests oldest first.
    QTest::newRow("two requests of a kind answered oldest first")
        << Action([](Client &c, auto now) {
               c.setDataSize(7, now);
               c.setDataSize(8, now);
           })
        << sb({102, 7}) + sb({102, 8}) << QByteArray()
        << QStringList{u"confirmed 2 7 asked 7"_s, u"confirmed 2 8 asked 8"_s};
    // DTR on is 8 and RTS off is 12. The replies come back RTS first, and each still matches the
    // request for its own line.
    QTest::newRow("control acks matched per line")
        << Action([](Client &c, auto now) {
               c.setLine(Client::Line::Dtr, true, now);
               c.setLine(Client::Line::Rts, false, now);
           })
        << sb({105, 12}) + sb({105, 8}) << QByteArray()
        << QStringList{u"confirmed %1 12 asked 12"_s.arg(control),
                       u"confirmed %1 8 asked 8"_s.arg(control)};
    // A reply that matches no pending request is reported, not confirmed.
    QTest::newRow("reply nobody asked for")
        << none << sb({102, 8}) << QByteArray() << QStringList{u"reported 2 8"_s};
    // The mask value 0xFF is doubled on the wire, and purge Both is 3.
    QTest::newRow("mask and purge confirmed")
        << Action([](Client &c, auto now) {
               c.setModemStateMask(0xFF, now);
               c.purge(Client::Purge::Both, now);
           })
        << sb({111, IAC, IAC}) + sb({112, 3}) << QByteArray()
        << QStringList{u"confirmed 11 255 asked 255"_s, u"confirmed 12 3 asked 3"_s};
    QTest::newRow("flow control and line state notifications")
        << none << sb({108}) + "a"_ba + sb({106, 0x10}) + sb({109}) << "a"_ba
        << QStringList{u"suspend"_s, u"line 0x10"_s, u"resume"_s};
    // Three malformed replies each give one error and are skipped: a baud value two bytes long, an
    // empty body, and code 7, which is below 100 and so a client's code. The "ok" between them
    // still reaches the payload.
    QTest::newRow("malformed reply reported, stream carries on")
        << none << sb({101, 1, 2}) + "ok"_ba + sb({}) + sb({7, 1}) << "ok"_ba
        << QStringList{u"error"_s, u"error"_s, u"error"_s};
}

// Every stream is fed whole, split at every position into two feeds, and one
// byte at a time: the split must never change what comes out.
void TestRfc2217::serverStream() {
    QFETCH(Action, setup);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, events);

    Output whole = run(setup, {server});
    QCOMPARE(whole.payload, payload);
    QCOMPARE(whole.events, events);

    // Splits run from 1 to size − 1, so both pieces are never empty; a failure message names the
    // split.
    for (qsizetype at = 1; at < server.size(); ++at) {
        const Output two = run(setup, {server.left(at), server.mid(at)});
        QVERIFY2(two.payload == payload && two.events == events,
                 qPrintable(u"split at %1: %2"_s.arg(at).arg(two.events.join(u", "))));
    }
    QList<QByteArray> single;
    for (char b : server)
        single << QByteArray(1, b);
    const Output bytewise = run(setup, single);
    QCOMPARE(bytewise.payload, payload);
    QCOMPARE(bytewise.events, events);
}

// Outgoing payload is escaped only by doubling 0xFF. CR, CR LF and CR NUL are sent as they are.
void TestRfc2217::payloadOut_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("all byte values") << allByteValues() << doubled(allByteValues());
    QTest::newRow("CR alone, CR LF, CR NUL unchanged") << "\r"_ba
                                                       << "\r"_ba;
    QTest::newRow("CR LF") << "a\r\nb"_ba
                           << "a\r\nb"_ba;
    QTest::newRow("CR NUL") << "\r\0"_ba
                            << "\r\0"_ba;
    // Three 0xFF bytes become six.
    QTest::newRow("0xFF runs") << "\xFF\xFF\xFF"_ba
                               << "\xFF\xFF\xFF\xFF\xFF\xFF"_ba;
}

void TestRfc2217::payloadOut() {
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, wire);
    Client c;
    negotiate(c);
    c.send(payload);
    const QByteArray out = c.takeOutgoing();
    QCOMPARE(out, wire);

    // And a peer undoubles it back: what the far device gets is what was sent.
    Client peer;
    peer.feed(out);
    QCOMPARE(peer.takeReceived(), payload);
}

void TestRfc2217::requestBytes_data() {
    QTest::addColumn<Action>("request");
    QTest::addColumn<QByteArray>("wire");

    using P = Client::Parity;
    using S = Client::StopSize;
    using L = Client::Line;
    // Client-side codes: 1 is baud as four big-endian bytes, 2 data size, 3 parity with 1 to 5 for
    // none, odd, even, mark and space, and 4 stop size with 1, 2 and 3. Code 5 is control, where
    // DTR on/off is 8/9, RTS on/off 11/12 and break on/off 5/6.
    QTest::newRow("baud 115200") << Action([](Client &c, auto t) { c.setBaudRate(115200, t); })
                                 << sb({1, 0x00, 0x01, 0xC2, 0x00});
    // 0xFFFF is 00 00 FF FF, and each 0xFF is doubled.
    QTest::newRow("baud with 0xFF bytes doubled")
        << Action([](Client &c, auto t) { c.setBaudRate(0xFFFF, t); })
        << sb({1, 0, 0, IAC, IAC, IAC, IAC});
    // Querying sends the command with a zero value.
    QTest::newRow("baud query") << Action([](Client &c, auto t) { c.query(Cmd::SetBaudRate, t); })
                                << sb({1, 0, 0, 0, 0});
    QTest::newRow("data size 7") << Action([](Client &c, auto t) { c.setDataSize(7, t); })
                                 << sb({2, 7});
    QTest::newRow("parity none") << Action([](Client &c, auto t) { c.setParity(P::None, t); })
                                 << sb({3, 1});
    QTest::newRow("parity odd") << Action([](Client &c, auto t) { c.setParity(P::Odd, t); })
                                << sb({3, 2});
    QTest::newRow("parity even") << Action([](Client &c, auto t) { c.setParity(P::Even, t); })
                                 << sb({3, 3});
    QTest::newRow("parity mark") << Action([](Client &c, auto t) { c.setParity(P::Mark, t); })
                                 << sb({3, 4});
    QTest::newRow("parity space") << Action([](Client &c, auto t) { c.setParity(P::Space, t); })
                                  << sb({3, 5});
    QTest::newRow("stop one") << Action([](Client &c, auto t) { c.setStopSize(S::One, t); })
                              << sb({4, 1});
    QTest::newRow("stop two") << Action([](Client &c, auto t) { c.setStopSize(S::Two, t); })
                              << sb({4, 2});
    QTest::newRow("stop one and a half")
        << Action([](Client &c, auto t) { c.setStopSize(S::OneAndHalf, t); }) << sb({4, 3});
    QTest::newRow("DTR on") << Action([](Client &c, auto t) { c.setLine(L::Dtr, true, t); })
                            << sb({5, 8});
    QTest::newRow("DTR off") << Action([](Client &c, auto t) { c.setLine(L::Dtr, false, t); })
                             << sb({5, 9});
    QTest::newRow("RTS on") << Action([](Client &c, auto t) { c.setLine(L::Rts, true, t); })
                            << sb({5, 11});
    QTest::newRow("RTS off") << Action([](Client &c, auto t) { c.setLine(L::Rts, false, t); })
                             << sb({5, 12});
    QTest::newRow("break on") << Action([](Client &c, auto t) { c.setLine(L::Break, true, t); })
                              << sb({5, 5});
    QTest::newRow("break off") << Action([](Client &c, auto t) { c.setLine(L::Break, false, t); })
                               << sb({5, 6});
    // The four modem bits together give the mask 0xF0.
    QTest::newRow("modem state mask") << Action([](Client &c, auto t) {
        c.setModemStateMask(Client::Dcd | Client::Dsr | Client::Cts | Client::Ri, t);
    }) << sb({11, 0xF0});
    QTest::newRow("purge both") << Action([](Client &c, auto t) {
        c.purge(Client::Purge::Both, t);
    }) << sb({12, 3});
}

void TestRfc2217::requestBytes() {
    QFETCH(Action, request);
    QFETCH(QByteArray, wire);
    Client c;
    negotiate(c);
    request(c, t0);
    QCOMPARE(c.takeOutgoing(), wire);
    // Every request, queries included, waits for a reply and sets the next deadline from the time
    // it was asked.
    QCOMPARE(c.pendingRequests(), qsizetype(1));
    QVERIFY(c.nextDeadline() == t0 + Client::kReplyTimeout);
}

void TestRfc2217::requestsHeldUntilComPortAgreed() {
    Client c;
    c.start(t0);
    c.takeOutgoing();
    c.setBaudRate(115200, t0);
    c.setLine(Client::Line::Dtr, true, t0 + 1ms);
    // Requests asked before the server agrees to COM-PORT-OPTION are held, not sent.
    QVERIFY2(c.takeOutgoing().isEmpty(), "sent before the server took COM-PORT-OPTION");
    // The server's DO COM-PORT-OPTION alone releases the held requests, in the order they were
    // asked, even though the rest of the negotiation is unanswered.
    c.feed(bytes({IAC, WILL, BINARY, IAC, DO, COMPORT}));
    QCOMPARE(c.takeOutgoing(), sb({1, 0, 1, 0xC2, 0}) + sb({5, 8}));
    // Each keeps the deadline counted from when it was asked.
    QVERIFY(c.nextDeadline() == t0 + Client::kReplyTimeout);
}

void TestRfc2217::comPortRefused() {
    Client c;
    c.start(t0);
    c.setBaudRate(9600, t0);
    // A refusal fails the pending request at once, without waiting for its deadline.
    c.feed(bytes({IAC, DONT, COMPORT}));
    QCOMPARE(describe(c.takeEvents()), QStringList{u"not confirmed 1 asked 9600"_s});
    // Once refused, a new request fails at once and nothing is sent.
    c.setParity(Client::Parity::Odd, t0);
    QCOMPARE(describe(c.takeEvents()), QStringList{u"not confirmed 3 asked 2"_s});
    QCOMPARE(c.pendingRequests(), qsizetype(0));
    QVERIFY(!c.takeOutgoing().contains(bytes({IAC, SB, COMPORT})));
}

// ser2net in front of a pty never answers SET-CONTROL: the next request goes
// out at once, data flows, and the line is Unknown rather than assumed.
void TestRfc2217::unansweredControlStallsNothing() {
    Client c;
    negotiate(c);
    c.feed(sb({105, 8})); // an earlier acknowledgement: DTR on
    QCOMPARE(c.line(Client::Line::Dtr), Client::LineState::On);
    c.takeEvents();

    // Asking to change a line makes its state Unknown until a reply says which it is.
    c.setLine(Client::Line::Dtr, false, t0);
    QCOMPARE(c.line(Client::Line::Dtr), Client::LineState::Unknown);
    c.setBaudRate(19200, t0 + 100ms);
    c.send("hi"_ba);
    // The pending control request holds nothing back: the baud request and the data go out right
    // behind it.
    QCOMPARE(c.takeOutgoing(), sb({5, 9}) + sb({1, 0, 0, 0x4B, 0}) + "hi"_ba);

    // 19200 is 0x4B00. Its confirmation clears the baud request and leaves only the control
    // request pending.
    c.feed(sb({101, 0, 0, 0x4B, 0}) + "back"_ba);
    QCOMPARE(describe(c.takeEvents()), QStringList{u"confirmed 1 19200 asked 19200"_s});
    QCOMPARE(c.takeReceived(), "back"_ba);

    // The control request was asked at t0, so its deadline is t0 + 2 s.
    QVERIFY(c.nextDeadline() == t0 + 2s);
    c.expire(t0 + 1999ms);
    QVERIFY(c.takeEvents().empty());
    // The deadline counts as passed when expire is given exactly that time.
    c.expire(t0 + 2s);
    QCOMPARE(describe(c.takeEvents()), QStringList{u"not confirmed 5 asked 9"_s});
    QCOMPARE(c.line(Client::Line::Dtr), Client::LineState::Unknown);
    QCOMPARE(c.pendingRequests(), qsizetype(0));
    // No request left, so there is no next deadline.
    QVERIFY(!c.nextDeadline());

    // A late acknowledgement is the truth about the line, not a confirmation.
    c.feed(sb({105, 9}));
    QCOMPARE(describe(c.takeEvents()), QStringList{u"reported 5 9"_s});
    QCOMPARE(c.line(Client::Line::Dtr), Client::LineState::Off);
}

void TestRfc2217::unansweredSettingTimesOut() {
    Client c;
    negotiate(c);
    c.setDataSize(7, t0);
    c.setStopSize(Client::StopSize::Two, t0 + 500ms);
    // The stop size is confirmed in time, which leaves only the data size request.
    c.feed(sb({104, 2}));
    QCOMPARE(describe(c.takeEvents()), QStringList{u"confirmed 4 2 asked 2"_s});
    c.expire(t0 + 2s);
    QCOMPARE(describe(c.takeEvents()), QStringList{u"not confirmed 2 asked 7"_s});
    // A request that has timed out gives its event once, and later expiries add nothing.
    c.expire(t0 + 10s);
    QVERIFY(c.takeEvents().empty());
}

void TestRfc2217::signatureRequested() {
    Client c;
    negotiate(c);
    // An empty signature from the server asks for the client's signature. The client answers under
    // client code 0 with its own text.
    c.feed(sb({100}));
    QCOMPARE(c.takeOutgoing(),
             bytes({IAC, SB, COMPORT, 0}) + "Kelvo Qarvelo"_ba + bytes({IAC, SE}));
    // A signature with text from the server becomes an event carrying that text.
    c.feed(bytes({IAC, SB, COMPORT, 100}) + "ser2net"_ba + bytes({IAC, SE}));
    const auto events = c.takeEvents();
    QCOMPARE(events.size(), size_t(1));
    QCOMPARE(events[0].text, u"ser2net"_s);
}

void TestRfc2217::negotiationNeverAnswered() {
    Client c;
    c.start(t0);
    // The request is held, since COM-PORT-OPTION is not agreed yet, and its deadline is t0 + 1 s +
    // 2 s.
    c.setBaudRate(9600, t0 + 1s);
    // With no answer by the reply timeout, negotiation is declared finished with BINARY and
    // COM-PORT-OPTION off.
    c.expire(t0 + 2s);
    QCOMPARE(describe(c.takeEvents()), QStringList{u"negotiated"_s});
    QVERIFY(c.negotiated());
    QVERIFY(!c.binaryIn() && !c.comPort());
    QVERIFY(c.nextDeadline() == t0 + 3s);
    // The held request is not failed when negotiation ends. It times out only at its own deadline.
    c.expire(t0 + 3s);
    QCOMPARE(describe(c.takeEvents()), QStringList{u"not confirmed 1 asked 9600"_s});
}

void TestRfc2217::hostileServer_data() {
    QTest::addColumn<Action>("setup");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("events");
    // The answer column holds everything the client sends after the set-up, including replies.
    QTest::addColumn<QByteArray>("answer"); // everything we send back

    const Action none = [](Client &, Client::TimePoint) {};
    // qCompress puts a four-byte length in front of the zlib stream. Cutting it leaves bytes such
    // as a server would send after starting compression.
    const QByteArray deflated = qCompress("inflated text, never shown"_ba).mid(4);
    // An empty subnegotiation of option 86, after which such a server would send compressed bytes.
    const QByteArray compress2 = bytes({IAC, SB, 86, IAC, SE});
    QTest::newRow("compression started without being offered")
        << none << "before"_ba + compress2 + deflated << "before"_ba << QStringList{u"broken"_s}
        << QByteArray();
    // The offer of option 86 is refused with DONT, and the start that follows still breaks the
    // connection.
    QTest::newRow("compression offered, refused, started all the same")
        << none << bytes({IAC, WILL, 86}) + "before"_ba + compress2 + deflated << "before"_ba
        << QStringList{u"broken"_s} << bytes({IAC, DONT, 86});
    // The old form has WILL SE in the body with no IAC before SE.
    QTest::newRow("compression of the old kind (MCCP 1)")
        << none << "x"_ba + bytes({IAC, SB, 85, WILL, SE}) + deflated << "x"_ba
        << QStringList{u"broken"_s} << QByteArray();

    const QByteArray big(20 * 1024, 'S');
    // The 20 KB body has no IAC, so the real IAC SE ends it. The whole message is dropped with one
    // error, and TAIL passes.
    QTest::newRow("20 KB com port subnegotiation discarded whole")
        << none << "a"_ba + bytes({IAC, SB, COMPORT, 100}) + big + bytes({IAC, SE}) + "TAIL"_ba
        << "aTAIL"_ba << QStringList{u"error"_s} << QByteArray();
    // The short subnegotiation of another option in serverStream is dropped without an event. This
    // long one, with an escaped 0xFF inside, gives one error.
    QTest::newRow("20 KB subnegotiation of another option, with 0xFF inside")
        << none
        << bytes({IAC, SB, 24}) + big + bytes({IAC, IAC}) + big + bytes({IAC, SE}) + "TAIL"_ba
        << "TAIL"_ba << QStringList{u"error"_s} << QByteArray();
    // IAC NOP inside a subnegotiation ends it without IAC SE. The modem state is not taken, and
    // 'z' reaches the payload.
    QTest::newRow("subnegotiation without IAC SE is not taken")
        << none << bytes({IAC, SB, COMPORT, 107, 0x10, IAC, NOP}) + "z"_ba
        << "z"_ba << QStringList{u"error"_s} << QByteArray();

    QByteArray wills, dos, signatures, malformed;
    // Each list is 100 000 repeats of one message: three bytes per offer and five per
    // subnegotiation.
    for (int i = 0; i < 100000; ++i) {
        wills += bytes({IAC, WILL, 99});
        dos += bytes({IAC, DO, 99});
        signatures += sb({100});
        malformed += sb({0}); // a client's code from the server
    }
    // Only kMaxErrorsPending errors are kept, however many malformed messages arrive.
    QTest::newRow("100 000 malformed messages: the first ones reported")
        << none << malformed << QByteArray() << QStringList(Client::kMaxErrorsPending, u"error"_s)
        << QByteArray();
    // The first offer is refused and the option stays off, so later offers draw nothing.
    QTest::newRow("100 000 offers of one option refused once")
        << none << wills << QByteArray() << QStringList() << bytes({IAC, DONT, 99});
    QTest::newRow("100 000 requests of one option refused once")
        << none << dos << QByteArray() << QStringList() << bytes({IAC, WONT, 99});
    // The signature is sent once, however many times it is asked for.
    QTest::newRow("100 000 signature requests answered once")
        << none << signatures << QByteArray() << QStringList()
        << bytes({IAC, SB, COMPORT, 0}) + "Kelvo Qarvelo"_ba + bytes({IAC, SE});

    const QString baud = QString::number(int(Cmd::SetBaudRate));
    const Action asks = [](Client &c, Client::TimePoint now) {
        c.setBaudRate(9600, now);
        c.setDataSize(8, now);
        c.setParity(Client::Parity::None, now);
        c.setStopSize(Client::StopSize::One, now);
    };
    // Each reply matches a pending request but carries a value the client cannot use: baud 0, data
    // size 200, parity 9 and stop size 7. None, asked for, is parity and stop size 1.
    QTest::newRow("confirmations of no value we run")
        << asks << sb({101, 0, 0, 0, 0}) + sb({102, 200}) + sb({103, 9}) + sb({104, 7})
        << QByteArray()
        << QStringList{u"unusable %1 0 asked 9600"_s.arg(baud), u"unusable 2 200 asked 8"_s,
                       u"unusable 3 9 asked 1"_s, u"unusable 4 7 asked 1"_s}
        << QByteArray();
    // Eight IAC bytes unescape to four 0xFF bytes, giving 4294967295.
    QTest::newRow("baud confirmed as 0xFFFFFFFF")
        << Action([](Client &c, auto now) { c.setBaudRate(9600, now); })
        << sb({101, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC}) << QByteArray()
        << QStringList{u"unusable %1 4294967295 asked 9600"_s.arg(baud)} << QByteArray();
    // With no request pending, an unusable value is an error, and a usable one is reported.
    QTest::newRow("unasked values: garbage ignored, a rate we run reported")
        << none << sb({101, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC}) + sb({101, 0, 0, 0x4B, 0})
        << QByteArray() << QStringList{u"error"_s, u"reported %1 19200"_s.arg(baud)}
        << QByteArray();
}

// What a server may send that no sane one does: none of it may reach the
// payload, be inflated, or make us answer more than once.
void TestRfc2217::hostileServer() {
    QFETCH(Action, setup);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, events);
    QFETCH(QByteArray, answer);

    // Whole, in 1000-byte pieces and in 7-byte pieces. Seven bytes splits three-byte commands and
    // five-byte subnegotiations at many offsets, without one feed per byte.
    for (const qsizetype piece : {server.size(), qsizetype(1000), qsizetype(7)}) {
        Client c;
        negotiate(c);
        setup(c, t0);
        c.takeOutgoing();
        // The last piece may be shorter, since mid stops at the end.
        for (qsizetype at = 0; at < server.size(); at += piece)
            c.feed(server.mid(at, piece));
        QCOMPARE(c.takeReceived(), payload);
        QCOMPARE(describe(c.takeEvents()), events);
        QCOMPARE(c.takeOutgoing(), answer);
        QCOMPARE(c.broken(), events.contains(u"broken"_s));
        // Once broken, nothing more is read.
        c.feed("later"_ba);
        QCOMPARE(c.takeReceived().isEmpty(), c.broken());
    }
}

// No QCoreApplication: the client runs only when called and needs no event loop.
QTEST_APPLESS_MAIN(TestRfc2217)
#include "tst_rfc2217.moc"
