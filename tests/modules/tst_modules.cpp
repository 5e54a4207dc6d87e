/*
 * Asks Modules for entries by name and checks both outcomes: a ProbeModule pointer whose answer()
 * can be called, or null with an error text. Two names have a file at Modules::path, one has none,
 * and the last is registered by its test through Modules::provide before it is loaded.
 */
#include "ProbeModule.h"

#include "modules/Modules.h"

#include <QFileInfo>
#include <QTest>

// The loader of the modules, with modules built for the test beside it: one
// of this build, one of another, one that is missing, one built in.
class TestModules : public QObject
{
    Q_OBJECT

private slots:
    void loadsAModuleOnFirstUse();
    void refusesAModuleOfAnotherBuild();
    void reportsAMissingModuleWithoutTryingAgain();
    void usesABuiltInModuleWithoutLoading();
};

void TestModules::loadsAModuleOnFirstUse()
{
    QVERIFY(QFileInfo::exists(Modules::path("probe")));
    QString error;
    const auto *probe = Modules::load<ProbeModule>("probe", &error);
    QVERIFY2(probe, qPrintable(error));
    QCOMPARE(probe->answer(), 42);
    // Loaded once: the same entry afterwards.
    QCOMPARE(Modules::load<ProbeModule>("probe"), probe);
}

void TestModules::refusesAModuleOfAnotherBuild()
{
    QVERIFY(QFileInfo::exists(Modules::path("stale")));
    QString error;
    QVERIFY(!Modules::load<ProbeModule>("stale", &error));
    QVERIFY2(error.contains(QStringLiteral("another build")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("0.0.1+1")), qPrintable(error));
}

void TestModules::reportsAMissingModuleWithoutTryingAgain()
{
    QString error;
    QVERIFY(!Modules::entry("absent", &error));
    QVERIFY2(error.contains(QStringLiteral("nookling-absent.so")), qPrintable(error));
    QString again;
    QVERIFY(!Modules::entry("absent", &again));
    // The second call must repeat the whole text, so the failure is remembered for the name.
    QCOMPARE(again, error);
}

void TestModules::usesABuiltInModuleWithoutLoading()
{
    // Static, because the address is handed to Modules::provide and must stay valid after this
    // function returns.
    static const ProbeModule builtIn{[] { return 7; }};
    Modules::provide("built-in", &builtIn, BuildInfo::buildId);
    QVERIFY(!QFileInfo::exists(Modules::path("built-in")));
    const auto *probe = Modules::load<ProbeModule>("built-in");
    QVERIFY(probe);
    QCOMPARE(probe->answer(), 7);
}

QTEST_GUILESS_MAIN(TestModules)
#include "tst_modules.moc"
