// What the RFC 2217 engine cannot show of its framer: the order of payload and
// commands, the bodies of options it ignores, and the exact subnegotiation bound.
#include "serial/rfc2217/telnetframer.h"

#include <QTest>

#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Telnet codes used to hand-build the framer's input in the rows below.
constexpr int IAC = 255, DO = 253, WILL = 251, SB = 250, SE = 240, NOP = 241;

// Each int is narrowed to a char, so 255 becomes a single 0xFF byte.
QByteArray bytes(std::initializer_list<int> list) {
    QByteArray b;
    for (int v : list)
        b.append(char(v));
    return b;
}

// Printable ASCII is kept as is; any other byte becomes two lowercase hex digits in angle
// brackets, so 0xFF reads "<ff>" and 7 reads "<07>". The quint8 cast keeps a negative signed char
// from printing as a negative number.
QString shown(const QByteArray &b) {
    QString s;
    for (char c : b)
        s += c >= 0x20 && c < 0x7F ? QString(QLatin1Char(c))
                                   : u"<%1>"_s.arg(quint8(c), 2, 16, QChar(u'0'));
    return s;
}

// Writes down what the framer hands on, payload pieces joined.
struct Transcript final : TelnetFramer::Handler {
    // One entry per event, with any payload gathered since the last event written just before it.
    QStringList lines;
    QByteArray data;

    // A run of payload may arrive in several calls. Appending joins them, so split feeds give the
    // same transcript as whole ones.
    void telnetData(const char *p, qsizetype size) override { data.append(p, size); }
    void telnetEvent(const TelnetFramer::Event &e) override {
        // Flushing first puts payload that came before a command ahead of it in the transcript, so
        // the test can check order.
        flush();
        using T = TelnetFramer::Event::Type;
        switch (e.type) {
        case T::Command:
            lines << u"command %1"_s.arg(e.command);
            break;
        case T::Verb:
            lines << u"verb %1 %2"_s.arg(e.command).arg(e.option);
            break;
        case T::SubnegotiationBegins:
            lines << u"begins %1"_s.arg(e.option);
            break;
        case T::Subnegotiation:
            lines << u"sb %1 %2 [%3]"_s.arg(e.option).arg(e.size).arg(shown(e.body));
            break;
        case T::Oversized:
            lines << u"oversized %1 %2"_s.arg(e.option).arg(e.size);
            break;
        case T::Unterminated:
            lines << u"unterminated %1 %2"_s.arg(e.option).arg(e.size);
            break;
        }
    }
    // Writes the gathered payload as one line and empties the buffer. It writes nothing when no
    // payload is waiting.
    void flush() {
        if (!data.isEmpty())
            lines << u"data "_s + shown(std::exchange(data, {}));
    }
};

// A fresh framer is made for each call, so no state carries over between feeds. The final flush
// records payload that no event followed.
QStringList frame(const QList<QByteArray> &pieces, qsizetype max) {
    Transcript t;
    TelnetFramer framer(&t, max);
    for (const QByteArray &p : pieces)
        framer.feed(p.constData(), p.size());
    t.flush();
    return t.lines;
}

} // namespace

class TestTelnetFramer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stream_data();
    void stream();
};

// The max column is the subnegotiation body bound passed to the framer.
void TestTelnetFramer::stream_data() {
    QTest::addColumn<qsizetype>("max");
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QStringList>("out");

    QTest::newRow("verbs and bare commands in their place between payload")
        << qsizetype(64)
        << "ab"_ba + bytes({IAC, WILL, 1}) + "c"_ba + bytes({IAC, NOP, IAC, DO, 44}) + "d"_ba
        << QStringList{u"data ab"_s,     u"verb 251 1"_s,  u"data c"_s,
                       u"command 241"_s, u"verb 253 44"_s, u"data d"_s};
    QTest::newRow("escaped 0xFF in payload and in the body of any option")
        << qsizetype(64)
        << "a"_ba + bytes({IAC, IAC, IAC, SB, 24, 'x', IAC, IAC, 'y', IAC, SE, IAC, IAC}) + "b"_ba
        << QStringList{u"data a<ff>"_s, u"begins 24"_s, u"sb 24 3 [x<ff>y]"_s, u"data <ff>b"_s};
    QTest::newRow("option code 255 is no escape")
        << qsizetype(64) << bytes({IAC, WILL, IAC, IAC, SB, IAC, 7, IAC, SE}) + "z"_ba
        << QStringList{u"verb 251 255"_s, u"begins 255"_s, u"sb 255 1 [<07>]"_s, u"data z"_s};
    // The doubled 0xFF counts as one body byte: a, b, c and 0xFF make 4, which equals the bound of
    // 4, so the body is delivered.
    QTest::newRow("body exactly at the bound, 0xFF counted once")
        << qsizetype(4) << bytes({IAC, SB, 24, 'a', 'b', 'c', IAC, IAC, IAC, SE})
        << QStringList{u"begins 24"_s, u"sb 24 4 [abc<ff>]"_s};
    QTest::newRow("bound reached by payload bytes, then an escaped 0xFF")
        << qsizetype(4) << bytes({IAC, SB, 24, IAC, IAC, 'a', 'b', 'c', IAC, SE})
        << QStringList{u"begins 24"_s, u"sb 24 4 [<ff>abc]"_s};
    // a, b, 0xFF, c, d make 5, one over the bound of 4. Only the size is reported, the body up to
    // SE is dropped, and the "e" after it is payload again.
    QTest::newRow("one byte over the bound: discarded, none of it payload")
        << qsizetype(4) << bytes({IAC, SB, 24, 'a', 'b', IAC, IAC, 'c', 'd', IAC, SE}) + "e"_ba
        << QStringList{u"begins 24"_s, u"oversized 24 5"_s, u"data e"_s};
    QTest::newRow("empty subnegotiation") << qsizetype(4) << bytes({IAC, SB, 44, IAC, SE})
                                          << QStringList{u"begins 44"_s, u"sb 44 0 []"_s};
    // The size 2 counts the body bytes 107 and 16 seen before the verb.
    QTest::newRow("cut short by a verb, which is taken")
        << qsizetype(64) << bytes({IAC, SB, 44, 107, 16, IAC, WILL, 3}) + "z"_ba
        << QStringList{u"begins 44"_s, u"unterminated 44 2"_s, u"verb 251 3"_s, u"data z"_s};
    QTest::newRow("cut short by another subnegotiation")
        << qsizetype(64) << bytes({IAC, SB, 24, 1, IAC, SB, 44, 5, IAC, SE})
        << QStringList{u"begins 24"_s, u"unterminated 24 1"_s, u"begins 44"_s, u"sb 44 1 [<05>]"_s};
    QTest::newRow("SE outside a subnegotiation is a bare command")
        << qsizetype(64) << "a"_ba + bytes({IAC, SE}) + "b"_ba
        << QStringList{u"data a"_s, u"command 240"_s, u"data b"_s};
}

// Whole, split in two at every position, and one byte at a time: the same.
void TestTelnetFramer::stream() {
    QFETCH(qsizetype, max);
    QFETCH(QByteArray, in);
    QFETCH(QStringList, out);

    QCOMPARE(frame({in}, max), out);
    // Starting at 1 and stopping before size keeps both pieces non-empty, so every cut falls
    // inside the input.
    for (qsizetype at = 1; at < in.size(); ++at)
        QVERIFY2(frame({in.left(at), in.mid(at)}, max) == out,
                 qPrintable(u"split at %1"_s.arg(at)));
    QList<QByteArray> single;
    // Feeding one byte per call forces every state of the framer to carry across calls.
    for (char b : in)
        single << QByteArray(1, b);
    QCOMPARE(frame(single, max), out);
}

QTEST_APPLESS_MAIN(TestTelnetFramer)
#include "tst_telnetframer.moc"
