/*
 * Checks four behaviours of the backend's value layer: the tagged JSON a FieldValue is stored as,
 * the refusal of malformed stored JSON, how a write is applied to existing fields, and how query
 * filters match a document. Each behaviour has a _data() slot that fills a table and a slot of the
 * same name that Qt Test runs once per row. The running slot fetches the columns by name, so names
 * and types must agree between the two. The rows build their values in memory, and no store is
 * opened.
 */
#include "backend/BackendTypes.h"
#include "backend/FieldValue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>

class TestFieldValue : public QObject
{
    Q_OBJECT

private slots:
    void storedFormRoundTrips_data();
    void storedFormRoundTrips();
    void malformedStoredFormsAreRejected_data();
    void malformedStoredFormsAreRejected();
    void applyWrite_data();
    void applyWrite();
    void queryMatching_data();
    void queryMatching();
};

void TestFieldValue::storedFormRoundTrips_data()
{
    QTest::addColumn<FieldValue>("value");
    QTest::addColumn<QString>("json");
    QTest::newRow("null") << FieldValue() << R"({"n":null})";
    QTest::newRow("false") << FieldValue(false) << R"({"b":false})";
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. If the value
    // passed through a double on its way to or from JSON, it would come back as 9007199254740992
    // and the row would fail.
    QTest::newRow("integer") << FieldValue(qint64(9007199254740993)) << R"({"i":9007199254740993})";
    QTest::newRow("double") << FieldValue(0.1) << R"({"d":0.1})";
    QTest::newRow("integral double") << FieldValue(2.0) << R"({"d":2})";
    // JSON has no literal for NaN or the infinities, so these are stored as strings under the
    // double's tag. The row also needs FieldValue's == to treat two NaNs as equal, which plain
    // doubles do not.
    QTest::newRow("NaN") << FieldValue(std::nan("")) << R"({"d":"NaN"})";
    QTest::newRow("infinity") << FieldValue(-INFINITY) << R"({"d":"-Infinity"})";
    QTest::newRow("string") << FieldValue("\u00e9\"") << "{\"s\":\"\u00e9\\\"\"}";
    QTest::newRow("timestamp") << FieldValue::timestamp(Timestamp{1.5}) << R"({"t":1.5})";
    QTest::newRow("array") << FieldValue(FieldArray{1, "a"}) << R"({"a":[{"i":1},{"s":"a"}]})";
    QTest::newRow("map") << FieldValue(FieldMap{{"k", true}}) << R"({"m":{"k":{"b":true}}})";
    QTest::newRow("server timestamp") << FieldValue::serverTimestamp() << R"({"st":true})";
    QTest::newRow("delete") << FieldValue::deleteField() << R"({"del":true})";
}

void TestFieldValue::storedFormRoundTrips()
{
    QFETCH(FieldValue, value);
    QFETCH(QString, json);
    const QJsonObject object = value.toJson().toObject();
    QCOMPARE(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)), json);
    const std::optional<FieldValue> back = FieldValue::fromJson(object);
    QVERIFY(back);
    QVERIFY(*back == value);
    // The type is compared as well as the value, so that 2.0, whose JSON text is just 2, must come
    // back as a double because of its tag.
    QCOMPARE(back->type(), value.type());
}

void TestFieldValue::malformedStoredFormsAreRejected_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("two keys") << R"({"s":"a","i":1})";
    QTest::newRow("unknown tag") << R"({"x":1})";
    QTest::newRow("integer with fraction") << R"({"i":1.5})";
    QTest::newRow("string tag holding a number") << R"({"s":1})";
    QTest::newRow("bad array element") << R"({"a":[1]})";
    QTest::newRow("bad map value") << R"({"m":{"k":"plain"}})";
    QTest::newRow("empty") << R"({})";
}

void TestFieldValue::malformedStoredFormsAreRejected()
{
    QFETCH(QString, json);
    // Text that does not parse gives an empty object here, which is refused like the "empty" row.
    // A new row therefore needs valid JSON, or it passes without testing its own case.
    QVERIFY(!FieldValue::fromJson(QJsonDocument::fromJson(json.toUtf8()).object()));
}

void TestFieldValue::applyWrite_data()
{
    QTest::addColumn<FieldMap>("existing");
    QTest::addColumn<FieldMap>("write");
    QTest::addColumn<bool>("merge");
    QTest::addColumn<FieldMap>("expected");
    // Must equal the Timestamp{100.25} that applyWrite() passes as the server time, or the rows
    // with server timestamps fail.
    const Timestamp now{100.25};
    const FieldMap base{{"a", 1}, {"m", FieldMap{{"x", 1}, {"y", 2}}}};
    QTest::newRow("set replaces") << base << FieldMap{{"b", 2}} << false << FieldMap{{"b", 2}};
    QTest::newRow("merge keeps others")
        << base << FieldMap{{"b", 2}} << true
        << FieldMap{{"a", 1}, {"b", 2}, {"m", FieldMap{{"x", 1}, {"y", 2}}}};
    QTest::newRow("merge merges maps")
        << base << FieldMap{{"m", FieldMap{{"y", 3}, {"z", 4}}}} << true
        << FieldMap{{"a", 1}, {"m", FieldMap{{"x", 1}, {"y", 3}, {"z", 4}}}};
    QTest::newRow("delete removes") << base << FieldMap{{"a", FieldValue::deleteField()}} << true
                                    << FieldMap{{"m", FieldMap{{"x", 1}, {"y", 2}}}};
    QTest::newRow("nested delete")
        << base << FieldMap{{"m", FieldMap{{"x", FieldValue::deleteField()}}}} << true
        << FieldMap{{"a", 1}, {"m", FieldMap{{"y", 2}}}};
    QTest::newRow("delete in a set is dropped")
        << base << FieldMap{{"a", FieldValue::deleteField()}, {"b", 1}} << false
        << FieldMap{{"b", 1}};
    QTest::newRow("server timestamp")
        << FieldMap() << FieldMap{{"t", FieldValue::serverTimestamp()}} << true
        << FieldMap{{"t", FieldValue::timestamp(now)}};
    QTest::newRow("server timestamp in a new map")
        << FieldMap() << FieldMap{{"m", FieldMap{{"t", FieldValue::serverTimestamp()}}}} << false
        << FieldMap{{"m", FieldMap{{"t", FieldValue::timestamp(now)}}}};
}

void TestFieldValue::applyWrite()
{
    QFETCH(FieldMap, existing);
    QFETCH(FieldMap, write);
    QFETCH(bool, merge);
    QFETCH(FieldMap, expected);
    // The leading :: is needed, because inside the class the plain name finds this test slot
    // rather than the function under test.
    const FieldMap result = ::applyWrite(existing, write, merge, Timestamp{100.25});
    QCOMPARE(result, expected);
    QVERIFY(!containsPlaceholders(result));
    // Without a server time the placeholders stay for the server to fill in.
    if (write.contains("t"))
        QVERIFY(containsPlaceholders(::applyWrite(existing, write, merge, std::nullopt)));
}

void TestFieldValue::queryMatching_data()
{
    QTest::addColumn<Query>("query");
    QTest::addColumn<bool>("matches");
    const Query base{"pokes"};
    QTest::newRow("equal string") << base.whereEqualTo("to", "B") << true;
    QTest::newRow("other string") << base.whereEqualTo("to", "C") << false;
    QTest::newRow("integer is not a double") << base.whereEqualTo("n", 1.0) << false;
    QTest::newRow("integer") << base.whereEqualTo("n", 1) << true;
    // An absent field differs from a field holding null: asking for null does not match a document
    // without the field.
    QTest::newRow("missing field") << base.whereEqualTo("absent", FieldValue()) << false;
    QTest::newRow("array contains") << base.whereArrayContains("users", "A") << true;
    QTest::newRow("array lacks") << base.whereArrayContains("users", "Z") << false;
    QTest::newRow("not an array") << base.whereArrayContains("to", "B") << false;
    QTest::newRow("all filters") << base.whereEqualTo("to", "B").whereEqualTo("n", 2) << false;
}

void TestFieldValue::queryMatching()
{
    QFETCH(Query, query);
    QFETCH(bool, matches);
    const FieldMap document{{"to", "B"}, {"n", 1}, {"users", FieldArray{"A", "B"}}};
    QCOMPARE(query.matches(document), matches);
}

QTEST_MAIN(TestFieldValue)
#include "tst_fieldvalue.moc"
