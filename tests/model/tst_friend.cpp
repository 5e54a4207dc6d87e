// One executable for the friend record: its JSON form (decoding tables, and the
// list encoder compared byte for byte with the QJsonDocument encoder), equality,
// presence words and timestamps. Longer than most files for its tables.
#include "model/Friend.h"
#include "model/PresenceState.h"
#include "model/Timestamp.h"

#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <limits>
#include <utility>

namespace {

// One id in two spellings. The text form is what roundTrip() expects in the JSON: upper case and
// without braces, whereas QUuid::toString() on its own gives lower case in braces.
const QUuid sampleId = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
const QByteArray sampleIdText = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Every field present, with values that break naive encodings: dates with
// more than millisecond precision, an integer beyond what a double holds
// exactly, non-ASCII text, real PNG bytes.
Friend fullFriend()
{
    Friend f;
    f.id = sampleId;
    f.name = QStringLiteral("Zoë \u2013 \"Z\"");
    f.imageData = readTestData(QStringLiteral("astronaut.png"));
    f.bgColor = QStringLiteral("purple");
    f.remoteUserId = QStringLiteral("6A1D3C0E-8E37-4C53-9F0B-3A8A1B5C2D11");
    f.status = QStringLiteral("in the garden");
    f.statusUpdatedAt = Timestamp{756'123'456.123'456'7};
    f.presenceState = QStringLiteral("idle");
    f.lastSeenAt = Timestamp{-12.000'000'1};
    // The sum is 0.30000000000000004 as a double, not 0.3, so an encoder that writes too few
    // digits reads back a different number and fails the exact comparison in roundTrip().
    f.mouseDistanceToday = 0.1 + 0.2;
    // The nearest doubles are 9007199254740992 and 9007199254740994, so an encoder or decoder that
    // passes the minutes through a double changes the last digit.
    f.activeMinutesToday = 9'007'199'254'740'993; // 2^53 + 1
    f.photoURL = QStringLiteral("https://example.org/photos/zoe.png?token=a%2Fb");
    return f;
}

Friend minimalFriend()
{
    // Only the fields a record cannot do without are set. bgColor keeps the default of Friend and
    // is still written, which is why roundTrip() expects four keys for this record and not three.
    Friend f;
    f.id = sampleId;
    f.name = QStringLiteral("Ann");
    f.imageData = "ABC";
    return f;
}

// Present but empty or zero: must not be mistaken for absent.
Friend zeroFriend()
{
    Friend f = minimalFriend();
    f.name.clear();
    f.imageData.clear();
    f.bgColor.clear();
    // Assigning QString() leaves the optional engaged with an empty text inside, which is not the
    // same as reset(). The encoder has to look at whether a value is there, not at whether it is
    // empty or zero: all twelve keys are expected for this record.
    f.remoteUserId = QString();
    f.status = QString();
    f.statusUpdatedAt = Timestamp{0};
    f.presenceState = QString();
    f.lastSeenAt = Timestamp{0};
    f.mouseDistanceToday = 0;
    f.activeMinutesToday = 0;
    f.photoURL = QString();
    return f;
}

// One record as JSON text: the valid minimal record with some members
// replaced by raw JSON text, or removed when the text is null.
QByteArray recordJson(std::initializer_list<std::pair<const char *, const char *>> changes = {})
{
    // The unchanged record is valid by itself, so a row that changes one member is accepted or
    // refused because of that member alone. QUJD is the Base64 form of ABC, the picture that
    // baseRecord() holds.
    QList<std::pair<QByteArray, QByteArray>> members = {
        {"id", "\"" + sampleIdText + "\""},
        {"name", "\"Ann\""},
        {"imageData", "\"QUJD\""},
        {"bgColor", "\"red\""},
    };
    for (const auto &[key, value] : changes) {
        // A changed member is taken out first and then appended at the end, so a key never appears
        // twice but does move. With {"name", "7"} the record ends in "name":7; a key that is not
        // in the list, such as status, is simply added.
        auto it = std::find_if(members.begin(), members.end(),
                               [&](const auto &member) { return member.first == key; });
        if (it != members.end())
            members.erase(it);
        // A null pointer leaves the member out altogether, while the text "null" writes a JSON
        // null. The decoding tables need both, since a missing member and a null one are separate
        // cases.
        if (value)
            members.append(std::pair<QByteArray, QByteArray>(key, value));
    }
    QByteArray json = "{";
    for (const auto &[key, value] : members) {
        // More than the opening brace is there once a member has been written, so the comma goes
        // in front of each member but the first.
        if (json.size() > 1)
            json += ',';
        json += '"' + key + "\":" + value;
    }
    return json + '}';
}

QByteArray listJson(std::initializer_list<std::pair<const char *, const char *>> changes = {})
{
    return '[' + recordJson(changes) + ']';
}

// What recordJson() without changes decodes to.
Friend baseRecord()
{
    Friend f;
    f.id = sampleId;
    f.name = QStringLiteral("Ann");
    f.imageData = "ABC";
    f.bgColor = QStringLiteral("red");
    return f;
}

Friend baseWith(void (*change)(Friend &))
{
    // The change works on a fresh copy, so rows do not affect one another. The parameter is a
    // plain function pointer, to which a lambda converts only if it captures nothing.
    Friend f = baseRecord();
    change(f);
    return f;
}

// The encoder friends.json was written with before: the records'
// QJsonObject forms in a QJsonDocument. The list encoder must write exactly
// its bytes.
QByteArray documentEncoding(const QList<Friend> &friends)
{
    QJsonArray array;
    for (const Friend &f : friends) {
        QJsonObject object;
        // An empty result stands for a record that could not be encoded. It cannot be mistaken for
        // an empty list, which comes out as the two bytes [].
        if (!encodeFriend(f, &object))
            return {};
        array.append(object);
    }
    // QJsonObject keeps its members sorted by key, so this text has them in alphabetical order and
    // not in the order of the struct. The list encoder has to write the same order to match.
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QByteArray bytesOf(int count, quint32 seed)
{
    // The buffer starts without defined content and the loop fills each byte with a value from 0
    // to 255. The same count and seed give the same bytes in each run, so a failing row can be
    // repeated.
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

Friend withNumbers(double seconds, double distance, qint64 minutes)
{
    Friend f = minimalFriend();
    // The seconds are used twice, once with the sign turned, so one call covers a positive and a
    // negative date. With -0.0 the status date is minus zero and the other one plus zero.
    f.statusUpdatedAt = Timestamp{seconds};
    f.lastSeenAt = Timestamp{-seconds};
    f.mouseDistanceToday = distance;
    f.activeMinutesToday = minutes;
    return f;
}

Friend named(const QString &name)
{
    Friend f = fullFriend();
    // The text goes into a required field, an optional one and the colour tag, so a string that is
    // escaped in one place but not in another shows up in the comparison.
    f.name = name;
    f.status = name;
    f.bgColor = name;
    return f;
}

} // namespace

// The tables and the tests that use them come in pairs: Qt Test calls the function ending in _data
// first and then runs its partner once for each row. The tests keep no state in the object, so
// they can run alone or in another order.
class TestFriend : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void encodedForm();
    void listEncodingMatchesDocuments_data();
    void listEncodingMatchesDocuments();
    void decode_data();
    void decode();
    void nonFiniteNumbersAreLeftOut_data();
    void nonFiniteNumbersAreLeftOut();
    void equality_data();
    void equality();
    void presenceRawValues_data();
    void presenceRawValues();
    void presenceFromOtherText_data();
    void presenceFromOtherText();
    void timestampConversion_data();
    void timestampConversion();
    void timestampNow();
};

void TestFriend::roundTrip_data()
{
    QTest::addColumn<Friend>("record");
    QTest::addColumn<QStringList>("expectedKeys");

    const QStringList allKeys = {"id",
                                 "name",
                                 "imageData",
                                 "bgColor",
                                 "remoteUserId",
                                 "status",
                                 "statusUpdatedAt",
                                 "presenceState",
                                 "lastSeenAt",
                                 "mouseDistanceToday",
                                 "activeMinutesToday",
                                 "photoURL"};
    QTest::newRow("full") << fullFriend() << allKeys;
    // The keys listed are the whole set: an absent optional must leave no member behind, not even
    // one holding null.
    QTest::newRow("minimal") << minimalFriend()
                             << QStringList{"id", "name", "imageData", "bgColor"};
    QTest::newRow("empty and zero values") << zeroFriend() << allKeys;
}

void TestFriend::roundTrip()
{
    QFETCH(Friend, record);
    QFETCH(QStringList, expectedKeys);

    QString error;
    // The same record is encoded twice so that the separator between elements is covered as well,
    // and so that anything the encoder carried over from the first record would spoil the second.
    const std::optional<QByteArray> json = encodeFriendList({record, record}, &error);
    QVERIFY2(json, qPrintable(error));

    const QJsonArray array = QJsonDocument::fromJson(*json).array();
    QCOMPARE(array.size(), 2);
    const QJsonObject object = array.at(0).toObject();
    QStringList keys = object.keys();
    // The expected keys are listed in the order of the struct while the object returns its own
    // order, so both are sorted before they are compared. The order in the text itself is covered
    // by listEncodingMatchesDocuments().
    keys.sort();
    expectedKeys.sort();
    QCOMPARE(keys, expectedKeys);
    for (const QString &key : keys)
        QVERIFY2(!object.value(key).isNull(), qPrintable(key));
    QCOMPARE(object.value("id").toString().toLatin1(), sampleIdText);

    const std::optional<QList<Friend>> decoded = decodeFriendList(*json, &error);
    QVERIFY2(decoded, qPrintable(error));
    QCOMPARE(decoded->size(), 2);
    // This comparison is exact for doubles too, which equality() shows with a difference of a
    // single ulp, so a number that is only nearly the same fails here.
    QVERIFY(decoded->at(0) == record);
    QVERIFY(decoded->at(1) == record);
}

void TestFriend::encodedForm()
{
    Friend f = fullFriend();
    // The three bytes fb ff bf split into the six-bit values 62, 63, 62 and 63, which are written
    // +/+/ in the standard alphabet and -_-_ in the URL-safe one. With the 100 further bytes there
    // are 103, one more than a multiple of three, so the text is 140 characters long and must be
    // padded.
    f.imageData = QByteArray("\xfb\xff\xbf", 3) + QByteArray(100, 'x');

    const std::optional<QByteArray> json = encodeFriendList({f});
    QVERIFY(json);
    // Compact: no indentation or line breaks anywhere.
    QVERIFY(!json->contains('\n'));
    // None of the texts in the record contains a colon followed by a space, so such a pair could
    // only come from indented output.
    QVERIFY(!json->contains(": "));
    // The integer is written as an integer literal, digit for digit.
    QVERIFY(json->contains("\"activeMinutesToday\":9007199254740993"));

    const QJsonObject object = QJsonDocument::fromJson(*json).array().at(0).toObject();
    // Standard alphabet ('+', '/'), padded, no line breaks even for long data.
    const QString base64 = object.value("imageData").toString();
    QVERIFY(base64.startsWith("+/+/"));
    QVERIFY(base64.endsWith("="));
    QCOMPARE(base64.size() % 4, 0);
    QVERIFY(!base64.contains('\n'));
    QCOMPARE(QByteArray::fromBase64(base64.toLatin1()), f.imageData);

    QVERIFY(object.value("statusUpdatedAt").isDouble());
    // QCOMPARE allows doubles a small relative difference. These lines show that the dates are
    // plain numbers of seconds and not text; whether each bit survives is settled by roundTrip().
    QCOMPARE(object.value("statusUpdatedAt").toDouble(), 756'123'456.123'456'7);
    QCOMPARE(object.value("lastSeenAt").toDouble(), -12.000'000'1);
    QCOMPARE(object.value("mouseDistanceToday").toDouble(), 0.1 + 0.2);
}

void TestFriend::listEncodingMatchesDocuments_data()
{
    QTest::addColumn<QList<Friend>>("friends");

    // Above 2^53 a double no longer holds each whole number, and 2^63 is the first whole number
    // too large for a qint64. A number writer that switches between integer and floating-point
    // forms can go wrong at both.
    constexpr double twoTo53 = 9007199254740992.0;
    constexpr double twoTo63 = 9223372036854775808.0;
    const double smallest = std::numeric_limits<double>::denorm_min();
    const double largest = std::numeric_limits<double>::max();
    const qint64 minInt = std::numeric_limits<qint64>::min();
    const qint64 maxInt = std::numeric_limits<qint64>::max();

    QTest::newRow("empty list") << QList<Friend>{};
    QTest::newRow("minimal") << QList<Friend>{minimalFriend()};
    QTest::newRow("full, minimal, zero")
        << QList<Friend>{fullFriend(), minimalFriend(), zeroFriend()};
    // A null id is no reason to refuse a record: the test requires a non-empty expected text, so
    // both encoders have to write it, and in the same form.
    QTest::newRow("null id") << QList<Friend>{baseWith([](Friend &f) { f.id = QUuid(); })};

    Friend photo = fullFriend();
    QList<Friend> photos;
    // Base64 turns three bytes into four characters and pads what is left over. 0 to 6 bytes cover
    // each remainder twice or more, and 30 * 1024 is divisible by three, so the last three sizes
    // cover the remainders 0, 1 and 2 again for a long picture.
    for (int size : {0, 1, 2, 3, 4, 5, 6, 30 * 1024, 30 * 1024 + 1, 30 * 1024 + 2}) {
        photo.imageData = bytesOf(size, quint32(size));
        photos.append(photo);
    }
    QTest::newRow("pictures of every length modulo 3") << photos;

    // Whole values held in doubles could be written as 1500, 1500.0 or 1.5e3. All of these decode
    // to the same number, so only the comparison of bytes can tell them apart.
    QTest::newRow("whole numbers as doubles")
        << QList<Friend>{withNumbers(700'000'000.0, 1500.0, 0), withNumbers(1.0, 0.0, -1),
                         withNumbers(-0.0, -0.0, 1)};
    QTest::newRow("fractions") << QList<Friend>{withNumbers(0.5, 0.1 + 0.2, 7),
                                                withNumbers(1e-7, 123.456, 42),
                                                withNumbers(756'123'456.123'456'7, 1e-300, 3)};
    // 2^53 + 1 exists as a qint64 but not as a double, while 2^53 + 2 exists as both. The minutes
    // must therefore keep their own path through the encoder, apart from that of the distances.
    QTest::newRow("around 2^53") << QList<Friend>{
        withNumbers(twoTo53, twoTo53 - 1, qint64(twoTo53) + 1),
        withNumbers(twoTo53 + 2, -twoTo53, -qint64(twoTo53) - 1)};
    // -2^63 still fits into a qint64 and +2^63 does not, so a writer that converts whole doubles
    // to integers has to check the range before it converts. maxInt and minInt are the two ends of
    // the same range.
    QTest::newRow("around 2^63") << QList<Friend>{withNumbers(twoTo63, -twoTo63, maxInt),
                                                  withNumbers(1e19, -1e19, minInt)};
    QTest::newRow("extremes") << QList<Friend>{
        withNumbers(largest, smallest, maxInt), withNumbers(-largest, -smallest, minInt),
        withNumbers(1e21, 1e22, 0), withNumbers(1e-5, 123456789012.5, 0)};

    QTest::newRow("quotes, backslashes, slashes")
        << QList<Friend>{named(R"(say "hi" \ back\slash / and \u0041)")};
    // QString::fromUtf16() without a length stops at the first zero, so the text with a NUL in it
    // is put together from a QChar.
    QTest::newRow("control characters")
        << QList<Friend>{named(QString::fromUtf16(u"\b\f\n\r\t \x01\x1f\x7f end")),
                         named(QString(QChar(0)) + "nul")};
    // U+0080 and U+07FF are the first and last characters that take two bytes in UTF-8, U+0800 is
    // the first with three, and U+10FFFF is the last character there is, with four. A wrong limit
    // in the UTF-8 writer shows at one of them.
    QTest::newRow("non-ASCII") << QList<Friend>{
        named(QString::fromUtf16(u"Zo\u00eb \u2013 \u65e5\u672c \u2028\u2029 "
                                 u"\ufeff\uffff \u0080\u07ff\u0800")),
        named(QString::fromUtf16(u"\U0001F600 \U0001F9D1\u200D\U0001F680 "
                                 u"\U0010FFFF"))};
    // The first literal is split before the b because b is a hexadecimal digit and would otherwise
    // become part of the escape. A surrogate without its partner has no UTF-8 form of its own, so
    // what matters here is that both encoders treat it alike.
    QTest::newRow("lone surrogates") << QList<Friend>{
        named(QString::fromUtf16(u"a\xd800"
                                 u"b")),
        named(QString::fromUtf16(u"\xdc00")), named(QString::fromUtf16(u"end \xd83d")),
        named(QString::fromUtf16(u"\xdc00\xd800 reversed")),
        named(QString::fromUtf16(u"\xd83d\xd83d\xde00 doubled high"))};

    QList<Friend> many;
    for (int i = 0; i < 50; ++i) {
        Friend f = fullFriend();
        f.id = QUuid::createUuid();
        f.name = QStringLiteral("Friend %1").arg(i);
        f.imageData = bytesOf(2000 + i, quint32(i));
        // The status is dropped for odd numbers and the distance changed for those not divisible
        // by three, so records with and without a status follow each other in one list, with
        // pictures of changing length.
        if (i % 2)
            f.status.reset();
        if (i % 3)
            f.mouseDistanceToday = i * 0.37;
        many.append(f);
    }
    QTest::newRow("fifty friends") << many;
}

void TestFriend::listEncodingMatchesDocuments()
{
    QFETCH(QList<Friend>, friends);

    const QByteArray expected = documentEncoding(friends);
    // Even an empty list gives [], so an empty text means that documentEncoding() failed. Without
    // this check such a failure would be reported as a difference at byte 0.
    QVERIFY(!expected.isEmpty());
    QString error;
    const std::optional<QByteArray> json = encodeFriendList(friends, &error);
    QVERIFY2(json, qPrintable(error));
    // The texts may hold pictures of many kilobytes, so the message shows a window of at most 80
    // bytes that starts 40 before the first difference, or at the beginning if that is nearer. If
    // one text is the start of the other, the position is the length of the shorter one.
    if (*json != expected) {
        qsizetype at = 0;
        while (at < json->size() && at < expected.size() && json->at(at) == expected.at(at))
            ++at;
        QFAIL(qPrintable(
            QStringLiteral("first difference at byte %1:\n  new: %2\n  old: %3")
                .arg(at)
                .arg(QString::fromUtf8(json->mid(std::max<qsizetype>(0, at - 40), 80)),
                     QString::fromUtf8(expected.mid(std::max<qsizetype>(0, at - 40), 80)))));
    }
}

void TestFriend::decode_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QList<Friend>>("expected");
    QTest::addColumn<QString>("errorMentions");

    // An accepted row compares whole records, so it also shows that the members it does not
    // mention are left as they were. In a rejected row the last argument is a part of the error
    // message; left out, any message that is not empty will do.
    auto accept = [](const char *name, const QByteArray &json, const QList<Friend> &expected) {
        QTest::newRow(name) << json << true << expected << QString();
    };
    auto reject = [](const char *name, const QByteArray &json, const QString &mentions = {}) {
        QTest::newRow(name) << json << false << QList<Friend>() << mentions;
    };

    accept("minimal record", listJson(), {baseRecord()});
    accept("empty list", "[]", {});
    accept("two records keep their order",
           '[' + recordJson({{"name", "\"First\""}}) + ',' + recordJson({{"name", "\"Second\""}}) +
               ']',
           {baseWith([](Friend &f) { f.name = "First"; }),
            baseWith([](Friend &f) { f.name = "Second"; })});

    // The key is looked for together with its quotation marks, so a word that merely contains id
    // does not satisfy the row.
    reject("id missing", listJson({{"id", nullptr}}), "\"id\"");
    reject("id null", listJson({{"id", "null"}}), "\"id\"");
    reject("id a number", listJson({{"id", "42"}}), "\"id\"");
    accept("id lower case", listJson({{"id", "\"0f8fad5b-d9cb-469f-a165-70867728950e\""}}),
           {baseRecord()});
    // QUuid::fromString() takes an id with braces, so the decoder needs a stricter check of its
    // own on the text: 36 characters with the hyphens in place. Either case of the letters is
    // accepted, though the encoder writes capitals.
    reject("id in braces", listJson({{"id", "\"{0F8FAD5B-D9CB-469F-A165-70867728950E}\""}}),
           "\"id\"");
    reject("id without hyphens", listJson({{"id", "\"0F8FAD5BD9CB469FA16570867728950E\""}}));
    // The doubled backslash puts the JSON escape \n into the text, so the JSON is valid and it is
    // the decoded id that ends in a newline.
    reject("id with a trailing newline",
           listJson({{"id", "\"0F8FAD5B-D9CB-469F-A165-70867728950E\\n\""}}));
    reject("id with a non-hex digit",
           listJson({{"id", "\"0F8FAD5B-D9CB-469F-A165-70867728950G\""}}));
    reject("id too short", listJson({{"id", "\"0F8FAD5B-D9CB-469F-A165-70867728950\""}}));
    reject("id empty", listJson({{"id", "\"\""}}));

    reject("name missing", listJson({{"name", nullptr}}), "\"name\"");
    reject("name null", listJson({{"name", "null"}}), "\"name\"");
    reject("name a number", listJson({{"name", "7"}}), "\"name\"");

    reject("imageData missing", listJson({{"imageData", nullptr}}), "\"imageData\"");
    reject("imageData null", listJson({{"imageData", "null"}}), "\"imageData\"");
    reject("imageData an array", listJson({{"imageData", "[65,66]"}}), "\"imageData\"");
    // The complete form is QUI=, which stands for the two bytes AB. QByteArray::fromBase64() by
    // default skips characters it does not know and does not insist on padding, so these rows hold
    // only if the decoder is stricter.
    reject("imageData without padding", listJson({{"imageData", "\"QUI\""}}), "\"imageData\"");
    reject("imageData with extra padding", listJson({{"imageData", "\"QUI==\""}}));
    reject("imageData with a line break", listJson({{"imageData", "\"QUJD\\nQUJD\""}}));
    reject("imageData with a space", listJson({{"imageData", "\"QU JD\""}}));
    reject("imageData padding inside", listJson({{"imageData", "\"QQ==QUJD\""}}));
    reject("imageData URL-safe alphabet", listJson({{"imageData", "\"-_8=\""}}));
    reject("imageData non-ASCII", listJson({{"imageData", "\"QUJ\u00c4\""}}));
    accept("imageData empty", listJson({{"imageData", "\"\""}}),
           {baseWith([](Friend &f) { f.imageData.clear(); })});
    // Only the Base64 form is checked. Whether the bytes are a picture is not the decoder's
    // concern, and they are kept as they are.
    accept("imageData not a picture", listJson({{"imageData", "\"bm90IGFuIGltYWdl\""}}),
           {baseWith([](Friend &f) { f.imageData = "not an image"; })});

    // Unlike the optional members, a missing or null colour gets a value, the word none. Any other
    // text is taken over unchanged, also one that is not a known tag.
    accept("bgColor missing", listJson({{"bgColor", nullptr}}),
           {baseWith([](Friend &f) { f.bgColor = "none"; })});
    accept("bgColor null", listJson({{"bgColor", "null"}}),
           {baseWith([](Friend &f) { f.bgColor = "none"; })});
    accept("bgColor outside the tags", listJson({{"bgColor", "\"teal\""}}),
           {baseWith([](Friend &f) { f.bgColor = "teal"; })});
    reject("bgColor a number", listJson({{"bgColor", "1"}}), "\"bgColor\"");

    accept("unknown key ignored", listJson({{"nickname", "{\"x\":[1,2]}"}}), {baseRecord()});
    accept("null optionals are absent",
           listJson({{"remoteUserId", "null"},
                     {"status", "null"},
                     {"statusUpdatedAt", "null"},
                     {"presenceState", "null"},
                     {"lastSeenAt", "null"},
                     {"mouseDistanceToday", "null"},
                     {"activeMinutesToday", "null"},
                     {"photoURL", "null"}}),
           {baseRecord()});
    // The record stores the word itself and not a PresenceState, so an unknown word is carried
    // through decoding and not lost.
    accept("presenceState outside the vocabulary", listJson({{"presenceState", "\"napping\""}}),
           {baseWith([](Friend &f) { f.presenceState = "napping"; })});

    reject("remoteUserId a boolean", listJson({{"remoteUserId", "true"}}), "\"remoteUserId\"");
    reject("status a number", listJson({{"status", "3"}}), "\"status\"");
    reject("presenceState an object", listJson({{"presenceState", "{}"}}), "\"presenceState\"");
    reject("photoURL a number", listJson({{"photoURL", "0"}}), "\"photoURL\"");

    reject("statusUpdatedAt a string", listJson({{"statusUpdatedAt", "\"2024-05-01\""}}),
           "\"statusUpdatedAt\"");
    reject("lastSeenAt a boolean", listJson({{"lastSeenAt", "false"}}), "\"lastSeenAt\"");
    accept("lastSeenAt an integer literal", listJson({{"lastSeenAt", "700000000"}}),
           {baseWith([](Friend &f) { f.lastSeenAt = Timestamp{700'000'000}; })});

    reject("mouseDistanceToday a boolean", listJson({{"mouseDistanceToday", "true"}}),
           "\"mouseDistanceToday\"");
    reject("mouseDistanceToday a string", listJson({{"mouseDistanceToday", "\"12\""}}));
    // The number follows the JSON grammar but exceeds the largest double, about 1.8e308. It has to
    // be refused and not stored as infinity.
    reject("mouseDistanceToday beyond a double", listJson({{"mouseDistanceToday", "1e400"}}));
    accept("mouseDistanceToday an exponent", listJson({{"mouseDistanceToday", "1.5e3"}}),
           {baseWith([](Friend &f) { f.mouseDistanceToday = 1500; })});

    // What counts is the value and not the way it is written: 3.0 is a whole number and is
    // accepted as 3, while 3.5 would have to be rounded and is refused.
    reject("activeMinutesToday 3.5", listJson({{"activeMinutesToday", "3.5"}}),
           "\"activeMinutesToday\"");
    accept("activeMinutesToday 3.0", listJson({{"activeMinutesToday", "3.0"}}),
           {baseWith([](Friend &f) { f.activeMinutesToday = 3; })});
    // As a double this value would round up to 2^63, which is already out of range. It is accepted
    // only if the decoder reads the integer itself.
    accept(
        "activeMinutesToday largest", listJson({{"activeMinutesToday", "9223372036854775807"}}),
        {baseWith([](Friend &f) { f.activeMinutesToday = std::numeric_limits<qint64>::max(); })});
    accept(
        "activeMinutesToday smallest", listJson({{"activeMinutesToday", "-9223372036854775808"}}),
        {baseWith([](Friend &f) { f.activeMinutesToday = std::numeric_limits<qint64>::min(); })});
    reject("activeMinutesToday above the range",
           listJson({{"activeMinutesToday", "9223372036854775808"}}));
    // (Qt's parser clamps integers just below -2^63 to -2^63, so those cannot
    // be told from the smallest value; this one arrives as a double.)
    reject("activeMinutesToday below the range",
           listJson({{"activeMinutesToday", "-99999999999999999999"}}));
    reject("activeMinutesToday a string", listJson({{"activeMinutesToday", "\"3\""}}));
    reject("activeMinutesToday a boolean", listJson({{"activeMinutesToday", "true"}}));

    reject("top level an object", recordJson(), "array");
    reject("top level a string", "\"[]\"");
    reject("element a number", "[1]", "element 0");
    reject("element null", "[null]", "element 0");
    // Elements are counted from 0. One bad record refuses the whole list, and the message names
    // its position, so no shortened list is returned.
    reject("second element malformed",
           '[' + recordJson() + ',' + recordJson({{"activeMinutesToday", "0.5"}}) + ']',
           "element 1");
    // The last three characters are a quotation mark, a brace and a bracket, so the text ends
    // inside the string "red".
    reject("truncated", listJson().chopped(3), "offset");
    reject("empty input", "");
    reject("not JSON", "friends: none");
}

void TestFriend::decode()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, accepted);
    QFETCH(QList<Friend>, expected);
    QFETCH(QString, errorMentions);

    QString error;
    const std::optional<QList<Friend>> decoded = decodeFriendList(json, &error);
    if (!accepted) {
        QVERIFY2(!decoded, json.constData());
        QVERIFY(!error.isEmpty());
        // A row without a wanted text passes here, because each string contains the empty one; the
        // check before it still requires some message.
        QVERIFY2(error.contains(errorMentions), qPrintable(error));
        return;
    }
    QVERIFY2(decoded, qPrintable(error));
    // The sizes are compared first, which keeps the index in the loop below within the decoded
    // list. A failure there prints the index of the record that differs.
    QCOMPARE(decoded->size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i)
        QVERIFY2(decoded->at(i) == expected.at(i), qPrintable(QString::number(i)));
}

void TestFriend::nonFiniteNumbersAreLeftOut_data()
{
    QTest::addColumn<Friend>("record");
    QTest::addColumn<QStringList>("keys");

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    Friend f = fullFriend();
    // The same record is changed from row to row. For another field it starts afresh from
    // fullFriend(), so that the earlier odd value does not stay in it; the last row sets all three
    // on purpose.
    f.mouseDistanceToday = nan;
    QTest::newRow("mouseDistanceToday NaN") << f << QStringList{"mouseDistanceToday"};
    f.mouseDistanceToday = infinity;
    QTest::newRow("mouseDistanceToday infinite") << f << QStringList{"mouseDistanceToday"};
    f.mouseDistanceToday = -infinity;
    QTest::newRow("mouseDistanceToday minus infinite") << f << QStringList{"mouseDistanceToday"};
    f = fullFriend();
    f.statusUpdatedAt = Timestamp{nan};
    QTest::newRow("statusUpdatedAt NaN") << f << QStringList{"statusUpdatedAt"};
    f = fullFriend();
    f.lastSeenAt = Timestamp{infinity};
    QTest::newRow("lastSeenAt infinite") << f << QStringList{"lastSeenAt"};
    f = fullFriend();
    f.statusUpdatedAt = Timestamp{-infinity};
    f.lastSeenAt = Timestamp{nan};
    f.mouseDistanceToday = -nan;
    QTest::newRow("every double") << f
                                  << QStringList{"statusUpdatedAt", "lastSeenAt",
                                                 "mouseDistanceToday"};
}

void TestFriend::nonFiniteNumbersAreLeftOut()
{
    QFETCH(Friend, record);
    QFETCH(QStringList, keys);

    // What reads back: the record with those values absent, the rest intact.
    Friend expected = record;
    // The expected record cannot be the one that was encoded: NaN is not equal to itself, and the
    // values that cannot be written come back as absent optionals.
    for (const QString &key : std::as_const(keys)) {
        if (key == "statusUpdatedAt")
            expected.statusUpdatedAt.reset();
        else if (key == "lastSeenAt")
            expected.lastSeenAt.reset();
        else
            expected.mouseDistanceToday.reset();
    }

    QString error;
    QJsonObject object;
    // JSON has no form for NaN or infinity, and QJsonDocument writes null for them. The encoder is
    // expected to succeed and leave the key out, so one odd number does not cost the record.
    QVERIFY(encodeFriend(record, &object, &error));
    for (const QString &key : std::as_const(keys))
        QVERIFY2(!object.contains(key), qPrintable(key));
    QCOMPARE(decodeFriend(object), std::optional(expected));

    const std::optional<QByteArray> json = encodeFriendList({minimalFriend(), record}, &error);
    QVERIFY(json);
    QVERIFY(!json->contains("null"));
    QCOMPARE(decodeFriendList(*json), std::optional(QList<Friend>{minimalFriend(), expected}));
    // The list writer and the object form agree byte for byte.
    QCOMPARE(*json, documentEncoding({minimalFriend(), record}));
}

void TestFriend::equality_data()
{
    QTest::addColumn<Friend>("other");
    QTest::addColumn<bool>("equal");

    QTest::newRow("copy") << fullFriend() << true;

    auto differing = [](const char *name, void (*change)(Friend &)) {
        Friend f = fullFriend();
        change(f);
        QTest::newRow(name) << f << false;
    };
    differing("photoURL only", [](Friend &f) { f.photoURL = "https://example.org/other.png"; });
    differing("photoURL absent", [](Friend &f) { f.photoURL.reset(); });
    differing("id", [](Friend &f) { f.id = QUuid::createUuid(); });
    differing("name", [](Friend &f) { f.name += ' '; });
    // The picture has the same length and differs in its last byte only, so a comparison of sizes
    // or of the first bytes would miss it.
    differing("imageData last byte", [](Friend &f) { f.imageData.back() ^= 1; });
    differing("bgColor", [](Friend &f) { f.bgColor = "none"; });
    differing("remoteUserId", [](Friend &f) { f.remoteUserId.reset(); });
    differing("status empty vs text", [](Friend &f) { f.status = QString(); });
    // Doubles near 756 million are about 1.2e-7 apart, so a microsecond is still a real change
    // there. A comparison with a tolerance, such as qFuzzyCompare(), would call the two dates
    // equal.
    differing("statusUpdatedAt by a microsecond",
              [](Friend &f) { f.statusUpdatedAt->secondsSinceReferenceDate += 1e-6; });
    differing("presenceState", [](Friend &f) { f.presenceState = "away"; });
    differing("lastSeenAt absent", [](Friend &f) { f.lastSeenAt.reset(); });
    differing("mouseDistanceToday by one ulp",
              [](Friend &f) { f.mouseDistanceToday = std::nextafter(*f.mouseDistanceToday, 1.0); });
    differing("activeMinutesToday", [](Friend &f) { *f.activeMinutesToday -= 1; });
}

void TestFriend::equality()
{
    QFETCH(Friend, other);
    QFETCH(bool, equal);

    const Friend original = fullFriend();
    // Equality is tried from both sides and against its negation, so the operators cannot disagree
    // about the order of their operands or about each other.
    QCOMPARE(original == other, equal);
    QCOMPARE(other == original, equal);
    QCOMPARE(original != other, !equal);
}

void TestFriend::presenceRawValues_data()
{
    QTest::addColumn<PresenceState>("state");
    QTest::addColumn<QString>("raw");

    QTest::newRow("active") << PresenceState::Active << "active";
    QTest::newRow("idle") << PresenceState::Idle << "idle";
    QTest::newRow("away") << PresenceState::Away << "away";
    QTest::newRow("offline") << PresenceState::Offline << "offline";
}

void TestFriend::presenceRawValues()
{
    QFETCH(PresenceState, state);
    QFETCH(QString, raw);

    QCOMPARE(rawValue(state), raw);
    QCOMPARE(presenceStateFromRawValue(raw), std::optional<PresenceState>(state));
}

void TestFriend::presenceFromOtherText_data()
{
    QTest::addColumn<QString>("text");

    // The words are matched exactly: no trimming, no change of case, and no name of an enumerator.
    // A text that fails gives an empty optional, not a default state.
    QTest::newRow("capitalised") << "Active";
    QTest::newRow("upper case") << "IDLE";
    QTest::newRow("leading space") << " active";
    QTest::newRow("trailing newline") << "away\n";
    QTest::newRow("empty") << "";
    QTest::newRow("other word") << "online";
    QTest::newRow("case name") << "Offline";
}

void TestFriend::presenceFromOtherText()
{
    QFETCH(QString, text);
    QVERIFY(!presenceStateFromRawValue(text));
}

void TestFriend::timestampConversion_data()
{
    QTest::addColumn<QDateTime>("dateTime");
    QTest::addColumn<double>("seconds");

    // Timestamps count seconds from the start of 2001 in UTC. The Unix epoch lies 11323 days
    // before that, and 11323 times 86400 is 978307200, hence the negative number.
    QTest::newRow("reference date") << QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC) << 0.0;
    QTest::newRow("Unix epoch") << QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC)
                                << -978'307'200.0;
    // From the start of 2001 to 1 March 2024 there are 8460 days or 730944000 seconds; this moment
    // is one millisecond less. The fraction has no exact double, so cutting it off instead of
    // rounding could return 998 milliseconds.
    QTest::newRow("milliseconds") << QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 999), Qt::UTC)
                                  << 730'943'999.999;
    QTest::newRow("offset from UTC")
        << QDateTime(QDate(2001, 1, 1), QTime(2, 0), Qt::OffsetFromUTC, 7200) << 0.0;
}

void TestFriend::timestampConversion()
{
    QFETCH(QDateTime, dateTime);
    QFETCH(double, seconds);

    const Timestamp timestamp = Timestamp::fromDateTime(dateTime);
    QCOMPARE(timestamp.secondsSinceReferenceDate, seconds);
    // QDateTime compares moments and not clock readings, so the row at two hours from UTC is equal
    // to the midnight in UTC that comes back. The time spec is therefore checked separately.
    QCOMPARE(timestamp.toDateTime(), dateTime);
    QCOMPARE(timestamp.toDateTime().timeSpec(), Qt::UTC);
}

void TestFriend::timestampNow()
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Timestamp now = Timestamp::now();
    const QDateTime after = QDateTime::currentDateTimeUtc();

    // The clock reads whole milliseconds, Timestamp::now() finer ones.
    QVERIFY(Timestamp::fromDateTime(before).secondsSinceReferenceDate <=
            now.secondsSinceReferenceDate);
    // The later clock reading has lost its fraction of a millisecond and may lie just before the
    // timestamp. Adding one millisecond makes it an upper limit: a reading of .123 stands for
    // anything below .124.
    QVERIFY(now.secondsSinceReferenceDate <
            Timestamp::fromDateTime(after).secondsSinceReferenceDate + 0.001);

    // Numbers that no date can express give an invalid QDateTime, and an invalid QDateTime gives
    // NaN in return. Neither direction may turn them into a date that looks real.
    QVERIFY(!Timestamp{std::numeric_limits<double>::quiet_NaN()}.toDateTime().isValid());
    QVERIFY(!Timestamp{1e300}.toDateTime().isValid());
    QVERIFY(std::isnan(Timestamp::fromDateTime(QDateTime()).secondsSinceReferenceDate));
}

QTEST_GUILESS_MAIN(TestFriend)
#include "tst_friend.moc"
