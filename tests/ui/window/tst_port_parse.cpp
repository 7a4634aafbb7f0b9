// The typed-port parser on its own: every name an operator might type, and
// the outcome the window acts on.
#include <QtTest>

#include "port_parse.h"

// Registers the status enum as a metatype so it can be a data column and be read back with QFETCH.
Q_DECLARE_METATYPE(PortParse::Status)

class PortParseTest : public QObject {
    Q_OBJECT
  private slots:
    void parsesTypedNames_data();
    void parsesTypedNames();
    void neverOverflowsOnLongNumbers();
};

// Each row gives the typed bytes, the status expected and the port expected; the port column only
// counts for Ok rows, and the 0 in the other rows is never compared.
void PortParseTest::parsesTypedNames_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<PortParse::Status>("status");
    QTest::addColumn<int>("port");

    using S = PortParse::Status;
    // Taken together, the Ok rows show the rules: the COM prefix matches in any case, but only at
    // the start; blanks and a plus sign may come before the digits; the number ends at the first
    // byte that is not a digit; leading zeros are accepted; and 1 to 255 pass.
    QTest::newRow("list entry COM4") << QByteArray("COM4") << S::Ok << 4;
    QTest::newRow("lower case com12") << QByteArray("com12") << S::Ok << 12;
    QTest::newRow("mixed case CoM7") << QByteArray("CoM7") << S::Ok << 7;
    QTest::newRow("blank before the number") << QByteArray("COM 5") << S::Ok << 5;
    QTest::newRow("colon ends the number") << QByteArray("COM12:") << S::Ok << 12;
    QTest::newRow("letter ends the number") << QByteArray("COM1X2") << S::Ok << 1;
    QTest::newRow("plus sign") << QByteArray("COM+9") << S::Ok << 9;
    QTest::newRow("trailing blank") << QByteArray("COM8 ") << S::Ok << 8;
    QTest::newRow("highest port 255") << QByteArray("COM255") << S::Ok << 255;
    QTest::newRow("telnet range 201") << QByteArray("COM201") << S::Ok << 201;
    QTest::newRow("leading zeros") << QByteArray("COM007") << S::Ok << 7;
    // Anything above 255, or below 1, is OutOfRange rather than cut down to a byte: as a byte, 300
    // would be 44 (300 − 256), 256 would be 0 and −1 would be 255.
    QTest::newRow("COM300 does not wrap to 44") << QByteArray("COM300") << S::OutOfRange << 0;
    QTest::newRow("COM256 does not wrap to 0") << QByteArray("COM256") << S::OutOfRange << 0;
    QTest::newRow("COM-1 does not wrap to 255") << QByteArray("COM-1") << S::OutOfRange << 0;
    // Names of three bytes or fewer are TooShort, CO1 included even though its prefix is also
    // wrong, so the length is judged before the prefix.
    QTest::newRow("too short: COM") << QByteArray("COM") << S::TooShort << 0;
    QTest::newRow("too short: CO1") << QByteArray("CO1") << S::TooShort << 0;
    QTest::newRow("empty") << QByteArray("") << S::TooShort << 0;
    QTest::newRow("wrong prefix PORT3") << QByteArray("PORT3") << S::BadPrefix << 0;
    QTest::newRow("prefix not at the start: xCOM3") << QByteArray("xCOM3") << S::BadPrefix << 0;
    QTest::newRow("list entry SELECT PORT") << QByteArray("SELECT PORT") << S::BadPrefix << 0;
    // A number that comes to zero, and no digits at all, are both NoNumber: "COM " passes the
    // length and prefix checks and then finds nothing.
    QTest::newRow("number zero: COM0") << QByteArray("COM0") << S::NoNumber << 0;
    QTest::newRow("no digits: COMX") << QByteArray("COMX") << S::NoNumber << 0;
    QTest::newRow("blank only") << QByteArray("COM ") << S::NoNumber << 0;
    QTest::newRow("non-ASCII ends the number") << QByteArray("COM3\xc3\xa9") << S::Ok << 3;
    // The literal is split so that "\0" and "5" are not read as one octal escape, and the explicit
    // size 6 keeps the bytes after the NUL in the array.
    QTest::newRow("NUL inside the number") << QByteArray(
                                                  "COM4\0"
                                                  "5",
                                                  6)
                                           << S::Ok << 4;
}

// Runs one row: the name is parsed and its status checked, and the port is compared only when the
// row expects Ok.
void PortParseTest::parsesTypedNames() {
    QFETCH(QByteArray, name);
    QFETCH(PortParse::Status, status);
    QFETCH(int, port);

    // The string_view is built with the array's size rather than from a C string, so an embedded
    // NUL reaches the parser instead of ending the name early.
    const PortParse parse =
        ParsePortName(std::string_view(name.constData(), static_cast<size_t>(name.size())));
    QCOMPARE(parse.status, status);
    if (status == PortParse::Status::Ok) QCOMPARE(int(parse.port), port);
}

// 4294967297 is 2^32 + 1, which would come out as 1 in a 32-bit unsigned; both signs of a very
// long number must also end as OutOfRange.
void PortParseTest::neverOverflowsOnLongNumbers() {
    // atoi would overflow here; the parser saturates and reports out of range.
    QCOMPARE(ParsePortName("COM99999999999999999999999").status, PortParse::Status::OutOfRange);
    QCOMPARE(ParsePortName("COM-99999999999999999999999").status, PortParse::Status::OutOfRange);
    QCOMPARE(ParsePortName("COM4294967297").status, PortParse::Status::OutOfRange);
}

// Nothing here draws a widget, so the test runs without an application object.
QTEST_APPLESS_MAIN(PortParseTest)
#include "tst_port_parse.moc"
