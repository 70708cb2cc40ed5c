/*
 * Qt Test suite for AddressPrefix: parsing from text, equality and hashing, text form, masks,
 * containment and overlap, halving, and subtraction of ranges, each checked against tables of
 * expected values. Rows are built with prefix(), which keeps the address and length exactly as
 * given, so host bits and lengths past a family's bounds reach the code under test. prefixes() and
 * texts() turn space-separated lists into prefixes and back. subtractCoversTheRest checks
 * subtraction by brute force, counting how many remaining pieces cover each address of a
 * 1024-address space over seeded random inputs.
 */
#include "daemon/addressprefix.h"

#include <QHash>
#include <QRandomGenerator>
#include <QTest>

#include <vector>

namespace {
using Prefixes = QList<AddressPrefix>;

// Unlike AddressPrefix(QString), which the fromText rows expect to clear host bits and refuse
// lengths past the family's bound, this keeps both as they stand.
AddressPrefix prefix(const QString& address, int length)
{
    return AddressPrefix(QHostAddress(address), length);
}

// "a/p a/p ..." with the address taken as it stands (no masking, no clamping).
Prefixes prefixes(const QString& text)
{
    Prefixes list;
    for (const QString& item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        list.append(prefix(item.section(QLatin1Char('/'), 0, 0), item.section(QLatin1Char('/'), 1).toInt()));
    return list;
}

// Joins each toString with single spaces; an empty list gives an empty string, which the subtract
// rows use for "nothing remains".
QString texts(const Prefixes& list)
{
    QStringList items;
    for (const AddressPrefix& item : list)
        items.append(item.toString());
    return items.join(QLatin1Char(' '));
}
} // namespace

class TestAddressPrefix : public QObject {
    Q_OBJECT

private slots:
    void fromText_data();
    void fromText();
    void equalityAndHash();
    void text_data();
    void text();
    void masks_data();
    void masks();
    void containment_data();
    void containment();
    void halves_data();
    void halves();
    void subtract_data();
    void subtract();
    void subtractCoversTheRest();
};

// Parsed text becomes a null address plus a length of 999999 when it is no address and has no
// slash, and a null address plus -1 when the address part or the length is unusable.
void TestAddressPrefix::fromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("length");

    QTest::newRow("ipv4 host") << "192.0.2.7"
                               << "192.0.2.7" << 32;
    QTest::newRow("ipv6 host") << "2001:db8::1"
                               << "2001:db8::1" << 128;
    QTest::newRow("host bits cleared") << "192.0.2.7/24"
                                       << "192.0.2.0" << 24;
    QTest::newRow("netmask") << "192.0.2.0/255.255.255.0"
                             << "192.0.2.0" << 24;
    QTest::newRow("whole space") << "10.0.0.0/0"
                                 << "0.0.0.0" << 0;
    QTest::newRow("ipv6 prefix") << "2001:db8::/32"
                                 << "2001:db8::" << 32;
    QTest::newRow("word") << "router"
                          << "" << 999999;
    QTest::newRow("word with slash") << "router/8"
                                     << "" << -1;
    QTest::newRow("prefix too long") << "192.0.2.7/33"
                                     << "" << -1;
}

void TestAddressPrefix::fromText()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(int, length);
    const AddressPrefix value(text);
    // An empty expected address stands for a null QHostAddress, which is what unparsable text
    // leaves.
    QCOMPARE(value.address, address.isEmpty() ? QHostAddress() : QHostAddress(address));
    QCOMPARE(value.prefixLength, length);
}

// Equal prefixes must hash equally under the same seed (7 here), and the length takes part in both
// equality and hash.
void TestAddressPrefix::equalityAndHash()
{
    const AddressPrefix a = prefix("192.0.2.0", 24);
    QCOMPARE(a, AddressPrefix("192.0.2.0/24"));
    QCOMPARE(qHash(a, 7), qHash(AddressPrefix("192.0.2.0/24"), 7));
    QVERIFY(a != prefix("192.0.2.0", 25));
    QVERIFY(qHash(a, 7) != qHash(prefix("192.0.2.0", 25), 7));
    // The address-and-length constructor stores an out-of-range length such as 200 as it is,
    // without clamping.
    QCOMPARE(prefix("192.0.2.1", 200).prefixLength, 200);
    // With no length given, the prefix covers a single address: 128 bits for IPv6.
    QCOMPARE(AddressPrefix(QHostAddress("fd00::1")).prefixLength, 128);
    QCOMPARE(a.toString(), "192.0.2.0/24");

    QHash<AddressPrefix, int> counts;
    ++counts[a];
    ++counts[AddressPrefix("192.0.2.9/24")];
    ++counts[prefix("192.0.2.0", -1)];
    QCOMPARE(counts.value(a), 2);
    QCOMPARE(counts.size(), 2);
}

void TestAddressPrefix::text_data()
{
    QTest::addColumn<AddressPrefix>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("ipv4") << prefix("192.0.2.0", 24) << "192.0.2.0/24";
    // The stored address is written in Qt's compressed IPv6 form, so the zero groups collapse to
    // "::".
    QTest::newRow("ipv6 compressed") << prefix("2001:db8:0:0::", 32) << "2001:db8::/32";
    QTest::newRow("ipv6 numeric scope id") << prefix("fe80::1%1", 64) << "fe80::1%1/64";
    // Scope ids "%1" and "%2" look like QString::arg markers; the rows expect them to come out
    // verbatim.
    QTest::newRow("ipv6 scope id looking like a later argument") << prefix("fe80::1%2", 64) << "fe80::1%2/64";
    QTest::newRow("ipv6 named scope") << prefix("fe80::1%eth0", 64) << "fe80::1%eth0/64";
    // A negative length is printed as stored, not clamped.
    QTest::newRow("negative length") << prefix("10.0.0.0", -1) << "10.0.0.0/-1";
}

void TestAddressPrefix::text()
{
    QFETCH(AddressPrefix, value);
    QFETCH(QString, text);
    QCOMPARE(value.toString(), text);
}

void TestAddressPrefix::masks_data()
{
    QTest::addColumn<AddressPrefix>("range");
    QTest::addColumn<QString>("netmask");
    QTest::addColumn<QString>("hostmask");
    QTest::addColumn<QString>("broadcast");

    // All 128 bits set: the IPv6 netmask at /128 and the hostmask and broadcast at /0.
    const QString ones = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    QTest::newRow("ipv4 /8") << prefix("10.1.2.3", 8) << "255.0.0.0"
                             << "0.255.255.255"
                             << "10.255.255.255";
    QTest::newRow("ipv4 /0") << prefix("10.1.2.3", 0) << "0.0.0.0"
                             << "255.255.255.255"
                             << "255.255.255.255";
    QTest::newRow("ipv4 /32") << prefix("10.1.2.3", 32) << "255.255.255.255"
                              << "0.0.0.0"
                              << "10.1.2.3";
    // /27 leaves 5 host bits: hostmask 31, netmask last byte 256 - 32 = 224, broadcast 64 + 31 =
    // 95.
    QTest::newRow("ipv4 /27") << prefix("10.1.2.64", 27) << "255.255.255.224"
                              << "0.0.0.31"
                              << "10.1.2.95";
    QTest::newRow("ipv6 /0") << prefix("2001:db8::1", 0) << "::" << ones << ones;
    QTest::newRow("ipv6 /128") << prefix("2001:db8::1", 128) << ones << "::"
                               << "2001:db8::1";
    // 36 bits are two full 16-bit groups plus 4 bits, so the third group of the netmask is f000
    // and of the hostmask 0fff; the broadcast ORs the hostmask into 2001:db8::.
    QTest::newRow("ipv6 /36") << prefix("2001:db8::", 36) << "ffff:ffff:f000::"
                              << "::fff:ffff:ffff:ffff:ffff:ffff"
                              << "2001:db8:fff:ffff:ffff:ffff:ffff:ffff";
    // Lengths beyond the family's bounds behave as the nearest bound.
    QTest::newRow("ipv4 /40") << prefix("10.1.2.3", 40) << "255.255.255.255"
                              << "0.0.0.0"
                              << "10.1.2.3";
    QTest::newRow("ipv4 /-5") << prefix("10.1.2.3", -5) << "0.0.0.0"
                              << "255.255.255.255"
                              << "255.255.255.255";
    QTest::newRow("ipv6 /200") << prefix("2001:db8::1", 200) << ones << "::"
                               << "2001:db8::1";
    QTest::newRow("ipv6 /-1") << prefix("2001:db8::1", -1) << "::" << ones << ones;
    // A null address yields null masks and a null broadcast, whatever the length.
    QTest::newRow("null") << prefix("", 8) << ""
                          << ""
                          << "";
}

void TestAddressPrefix::masks()
{
    QFETCH(AddressPrefix, range);
    QFETCH(QString, netmask);
    QFETCH(QString, hostmask);
    QFETCH(QString, broadcast);
    // An empty expectation means a null QHostAddress.
    auto address = [](const QString& text) { return text.isEmpty() ? QHostAddress() : QHostAddress(text); };
    QCOMPARE(range.netmask(), address(netmask));
    QCOMPARE(range.hostmask(), address(hostmask));
    QCOMPARE(range.broadcast(), address(broadcast));
}

void TestAddressPrefix::containment_data()
{
    QTest::addColumn<AddressPrefix>("a");
    QTest::addColumn<AddressPrefix>("b");
    QTest::addColumn<bool>("aContainsB");
    QTest::addColumn<bool>("aContainsBAddress");
    QTest::addColumn<bool>("overlap"); // either order

    QTest::newRow("nested") << prefix("10.0.0.0", 8) << prefix("10.1.0.0", 16) << true << true << true;
    QTest::newRow("siblings") << prefix("10.0.0.0", 8) << prefix("11.0.0.0", 8) << false << false << false;
    QTest::newRow("itself") << prefix("10.0.0.0", 8) << prefix("10.0.0.0", 8) << true << true << true;
    QTest::newRow("wider") << prefix("10.1.0.0", 16) << prefix("10.0.0.0", 8) << false << false << true;
    QTest::newRow("host bits ignored")
        << prefix("10.9.9.9", 8) << prefix("10.1.2.3", 32) << true << true << true;
    QTest::newRow("odd ipv4 prefix") << prefix("10.0.0.0", 9) << prefix("10.128.0.0", 16) << false << false
                                     << false;
    QTest::newRow("ipv4 /32") << prefix("10.0.0.1", 32) << prefix("10.0.0.1", 32) << true << true << true;
    QTest::newRow("whole ipv4") << prefix("0.0.0.0", 0) << prefix("203.0.113.9", 32) << true << true << true;
    // Prefixes of different families never contain or overlap each other, even /0.
    QTest::newRow("whole ipv4, other family")
        << prefix("0.0.0.0", 0) << prefix("fd00::1", 128) << false << false << false;
    QTest::newRow("ipv6 nested") << prefix("2001:db8::", 32) << prefix("2001:db8:1::", 48) << true << true
                                 << true;
    // 2001:db8::/33 fixes bit 33 to 0, while 2001:db8:8000:: has that bit set, so the /48 lies
    // beside it.
    QTest::newRow("ipv6 odd bits") << prefix("2001:db8::", 33) << prefix("2001:db8:8000::", 48) << false
                                   << false << false;
    // 2000::/3 spans first groups 2000 to 3fff, so 3fff::/16 is its last /16.
    QTest::newRow("ipv6 /3") << prefix("2000::", 3) << prefix("3fff::", 16) << true << true << true;
    // The rows expect the /300 prefix not to contain the /128 prefix, yet to contain its address,
    // which a mask at the /128 bound matches.
    QTest::newRow("ipv6 beyond bounds")
        << prefix("2001:db8::1", 300) << prefix("2001:db8::1", 128) << false << true << true;
    // Two null /0 prefixes contain and overlap each other.
    QTest::newRow("null /0") << prefix("", 0) << prefix("", 0) << true << true << true;
}

void TestAddressPrefix::containment()
{
    QFETCH(AddressPrefix, a);
    QFETCH(AddressPrefix, b);
    QFETCH(bool, aContainsB);
    QFETCH(bool, aContainsBAddress);
    QFETCH(bool, overlap);
    QCOMPARE(a.contains(b), aContainsB);
    QCOMPARE(a.contains(b.address), aContainsBAddress);
    QCOMPARE(a.overlaps(b), overlap);
    // Overlap is symmetric, so each row is checked both ways.
    QCOMPARE(b.overlaps(a), overlap);
}

void TestAddressPrefix::halves_data()
{
    QTest::addColumn<AddressPrefix>("range");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ipv4") << prefix("192.168.1.0", 24) << "192.168.1.0/25 192.168.1.128/25";
    QTest::newRow("ipv4 /0") << prefix("0.0.0.0", 0) << "0.0.0.0/1 128.0.0.0/1";
    QTest::newRow("ipv4 /31") << prefix("10.0.0.0", 31) << "10.0.0.0/32 10.0.0.1/32";
    // At the family's full length there is nothing to split, and the prefix comes back alone; so
    // does a length past the bound.
    QTest::newRow("ipv4 /32") << prefix("10.0.0.1", 32) << "10.0.0.1/32";
    QTest::newRow("ipv4 beyond") << prefix("10.0.0.1", 99) << "10.0.0.1/99";
    QTest::newRow("ipv4 negative") << prefix("10.0.0.0", -3) << "10.0.0.0/1 138.0.0.0/1";
    QTest::newRow("bit already set") << prefix("10.0.0.128", 24) << "10.0.0.128/25 10.0.0.128/25";
    QTest::newRow("ipv6") << prefix("2001:db8::", 32) << "2001:db8::/33 2001:db8:8000::/33";
    QTest::newRow("ipv6 /127") << prefix("fd00::", 127) << "fd00::/128 fd00::1/128";
    QTest::newRow("ipv6 /128") << prefix("fd00::1", 128) << "fd00::1/128";
}

void TestAddressPrefix::halves()
{
    QFETCH(AddressPrefix, range);
    QFETCH(QString, expected);
    QCOMPARE(texts(range.halves()), expected);
}

void TestAddressPrefix::subtract_data()
{
    QTest::addColumn<QString>("ranges");
    QTest::addColumn<QString>("excluded");
    QTest::addColumn<QString>("expected");

    // Subtraction halves the range toward the exclusion and keeps, at each depth, the half that
    // does not hold it: /25 128 first, then /26 0, while /26 64 is the exclusion and is dropped.
    QTest::newRow("inside") << "10.0.0.0/24"
                            << "10.0.0.64/26"
                            << "10.0.0.128/25 10.0.0.0/26";
    // 10 is 00001010 in binary; walking down, each depth keeps the half on the other side of that
    // bit: 128/1, 64/2, 32/3, 16/4, 0/5 (10 has the 8 bit), 12/6, 8/7 (10 has the 2 bit), 11/8.
    QTest::newRow("all but ten")
        << "0.0.0.0/0"
        << "10.0.0.0/8"
        << "128.0.0.0/1 64.0.0.0/2 32.0.0.0/3 16.0.0.0/4 0.0.0.0/5 12.0.0.0/6 8.0.0.0/7 "
           "11.0.0.0/8";
    QTest::newRow("equal") << "10.0.0.0/8 192.0.2.0/24"
                           << "10.0.0.0/8"
                           << "192.0.2.0/24";
    // A range that lies inside an exclusion disappears entirely.
    QTest::newRow("covered") << "10.1.0.0/16"
                             << "10.0.0.0/8"
                             << "";
    // An exclusion of another family leaves the range untouched.
    QTest::newRow("other family") << "10.0.0.0/8"
                                  << "fd00::/8"
                                  << "10.0.0.0/8";
    QTest::newRow("no exclusions") << "10.0.0.0/8 fd00::/8"
                                   << ""
                                   << "10.0.0.0/8 fd00::/8";
    QTest::newRow("disjoint") << "10.0.0.0/8"
                              << "11.0.0.0/8"
                              << "10.0.0.0/8";
    // Ranges keep their input order, and a range's leftover pieces take its place in the list.
    QTest::newRow("order kept") << "192.0.2.0/24 10.0.0.0/8"
                                << "10.0.0.0/9"
                                << "192.0.2.0/24 10.128.0.0/9";
    // The second exclusion applies to the pieces left by the first: 128/25 splits into 128/26 and
    // 192/26, and only 128/26 survives, in the place of 128/25, ahead of 64/26.
    QTest::newRow("two in one") << "10.0.0.0/24"
                                << "10.0.0.0/26 10.0.0.192/26"
                                << "10.0.0.128/26 10.0.0.64/26";
    QTest::newRow("host") << "10.0.0.0/30"
                          << "10.0.0.2/32"
                          << "10.0.0.0/31 10.0.0.3/32";
    QTest::newRow("ipv6") << "::/0"
                          << "2000::/3"
                          << "8000::/1 4000::/2 ::/3";
    // fd00::/126 halves into ::/127, which holds ::1, and ::2/127, kept; ::/127 then halves into
    // ::/128, kept, and ::1/128, dropped.
    QTest::newRow("ipv6 host") << "fd00::/126"
                               << "fd00::1/128"
                               << "fd00::2/127 fd00::/128";
    // An exclusion with host bits set counts as its network: the walk would never meet it.
    QTest::newRow("excluded host bits") << "10.0.0.0/24"
                                        << "10.0.0.5/30"
                                        << "10.0.0.128/25 10.0.0.64/26 10.0.0.32/27 10.0.0.16/28 10.0.0.8/29 "
                                           "10.0.0.0/30";
    QTest::newRow("range host bits") << "10.0.0.7/29"
                                     << "10.0.0.4/30"
                                     << "10.0.0.0/30";
    QTest::newRow("excluded too long") << "10.0.0.0/31"
                                       << "10.0.0.1/40"
                                       << "10.0.0.0/32";
}

void TestAddressPrefix::subtract()
{
    QFETCH(QString, ranges);
    QFETCH(QString, excluded);
    QFETCH(QString, expected);
    QCOMPARE(texts(AddressPrefix::subtractRanges(prefixes(ranges), prefixes(excluded))), expected);
    if (prefixes(ranges).size() == 1 && prefixes(excluded).size() == 1) {
        // Called on its own the subtraction answers whatever the two ranges are.
        const AddressPrefix range = prefixes(ranges).first();
        const AddressPrefix exclusion = prefixes(excluded).first();
        // Only a strictly nested pair is compared with the list result; the two fixed lines below
        // cover subtracting a range from itself and across families.
        if (range.contains(exclusion) && range != exclusion)
            QCOMPARE(texts(range.subtractRange(exclusion)), expected);
        QCOMPARE(texts(exclusion.subtractRange(exclusion)), QString());
        QCOMPARE(texts(prefix("0.0.0.0", 0).subtractRange(prefix("fd00::", 8))), "0.0.0.0/0");
    }
}

// Against a count per address over a small space: what remains covers every address of the ranges
// outside the exclusions exactly once and nothing else.
void TestAddressPrefix::subtractCoversTheRest()
{
    constexpr quint32 base = 0x0a000000; // 10.0.0.0/22
    constexpr int spaceBits = 10;
    constexpr quint32 size = 1u << spaceBits;
    // A fixed seed makes every run draw the same rounds, so the round number in a failure message
    // reproduces it.
    QRandomGenerator random(20261215);

    auto randomPrefix = [&](bool networkForm) {
        // Lengths run from 22 to 32, so every prefix falls inside the 1024-address space.
        const int length = 32 - spaceBits + int(random.bounded(spaceBits + 1));
        quint32 address = base + random.bounded(size);
        if (networkForm && length < 32)
            address &= ~((1u << (32 - length)) - 1);
        return AddressPrefix(QHostAddress(address), length);
    };

    for (int round = 0; round < 3000; ++round) {
        Prefixes ranges;
        const int rangeCount = 1 + int(random.bounded(3));
        // Ranges are kept pairwise disjoint, since overlapping inputs would rightly cover an
        // address twice; after 20 draws fewer ranges than asked may remain.
        for (int attempt = 0; attempt < 20 && ranges.size() < rangeCount; ++attempt) {
            const AddressPrefix candidate = randomPrefix(random.bounded(4) != 0);
            if (std::none_of(ranges.cbegin(), ranges.cend(),
                    [&](const AddressPrefix& r) { return r.overlaps(candidate); }))
                ranges.append(candidate);
        }
        Prefixes excluded;
        // Zero to three exclusions, which may overlap each other, the ranges, or nothing at all.
        const int excludedCount = int(random.bounded(4));
        for (int i = 0; i < excludedCount; ++i)
            excluded.append(randomPrefix(random.bounded(4) != 0));

        const Prefixes remaining = AddressPrefix::subtractRanges(ranges, excluded);

        const QString context = QStringLiteral("round %1: %2 minus %3 gave %4")
                                    .arg(round)
                                    .arg(texts(ranges), texts(excluded), texts(remaining));
        for (const AddressPrefix& piece : remaining) {
            // A remaining piece must carry a real IPv4 length, even when the inputs carried host
            // bits.
            QVERIFY2(piece.prefixLength >= 0 && piece.prefixLength <= 32, qPrintable(context));
        }
        std::vector<int> cover(size, 0);
        for (quint32 offset = 0; offset < size; ++offset) {
            const QHostAddress address(base + offset);
            const bool inRanges = std::any_of(
                ranges.cbegin(), ranges.cend(), [&](const AddressPrefix& r) { return r.contains(address); });
            const bool inExcluded = std::any_of(excluded.cbegin(), excluded.cend(),
                [&](const AddressPrefix& x) { return x.contains(address); });
            const int count = int(std::count_if(remaining.cbegin(), remaining.cend(),
                [&](const AddressPrefix& p) { return p.contains(address); }));
            // Exactly one piece must hold an address that is in the ranges and not excluded, and
            // none any other, so a duplicate piece and a leftover both fail here.
            if (count != ((inRanges && !inExcluded) ? 1 : 0))
                QFAIL(qPrintable(context
                    + QStringLiteral(" (at %1: covered %2 times)").arg(address.toString()).arg(count)));
        }
    }
}

QTEST_GUILESS_MAIN(TestAddressPrefix)
#include "tst_addressprefix.moc"
