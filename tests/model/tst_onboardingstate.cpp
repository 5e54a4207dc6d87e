/*
 * Checks that onboarding progress set on an OnboardingState reaches the INI file behind its
 * Preferences and can be read back. Each test puts an OnboardingState on top of a Preferences for
 * m_iniPath and reads or changes it. Where lasting storage matters, a second pair is opened on a
 * copy of the file, standing for the next start of the application. init() and cleanup() run
 * around every test row, so no row sees the progress another one stored.
 */
#include "model/OnboardingState.h"
#include "model/Preferences.h"

#include "TestSupport.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// A fresh parse of what reached the disk (QSettings caches files per process).
QString copyOf(const QString &iniPath)
{
    // The counter makes every copy's name new, which QFile::copy() needs because it does not
    // overwrite an existing file. The first call for prefs.ini gives prefs.ini.run1, the next
    // prefs.ini.run2.
    static int copies = 0;
    const QString copyPath = QStringLiteral("%1.run%2").arg(iniPath).arg(++copies);
    QFile::copy(iniPath, copyPath);
    return copyPath;
}

} // namespace

class TestOnboardingState : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loadsStoredProgress_data();
    void loadsStoredProgress();
    void assignmentsWriteThrough();
    void propertiesWorkThroughMetaObject();
    void completeOnboardingForgetsStep();

private:
    // m_iniPath is built from this home, so it stays alive until cleanup(), after the test's own
    // Preferences objects are gone.
    std::unique_ptr<TemporaryHome> m_home;
    QString m_iniPath;
};

void TestOnboardingState::init()
{
    m_home = std::make_unique<TemporaryHome>();
    m_iniPath = m_home->configHome() + "/prefs.ini";
}

void TestOnboardingState::cleanup()
{
    m_home.reset();
}

void TestOnboardingState::loadsStoredProgress_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<int>("step");

    // With no keys under [General], the state reads as not completed at step 0.
    QTest::newRow("first run") << QByteArray() << false << 0;
    QTest::newRow("midway") << QByteArray("Perchly_onboardingStep=3\n"
                                          "Perchly_onboardingCompleted=false\n")
                            << false << 3;
    // The same shape of file that completeOnboarding() leaves: the flag is there, the step key is
    // not.
    QTest::newRow("completed, step removed")
        << QByteArray("Perchly_onboardingCompleted=true\n") << true << 0;
}

void TestOnboardingState::loadsStoredProgress()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, completed);
    QFETCH(int, step);

    QFile file(m_iniPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // QSettings keeps keys that have no group under [General]. The file is written and closed
    // before Preferences is constructed, so the parse finds it whole.
    file.write("[General]\n" + ini);
    file.close();

    Preferences preferences(m_iniPath);
    OnboardingState state(preferences);
    QCOMPARE(state.isCompleted(), completed);
    QCOMPARE(state.currentStep(), step);
}

void TestOnboardingState::assignmentsWriteThrough()
{
    Preferences preferences(m_iniPath);
    OnboardingState state(preferences);
    QSignalSpy stepSpy(&state, &OnboardingState::currentStepChanged);
    QSignalSpy completedSpy(&state, &OnboardingState::isCompletedChanged);

    state.setCurrentStep(2);
    state.setCurrentStep(2);
    // False is also what an absent key reads as, yet this assignment must both signal and reach
    // the file.
    state.setIsCompleted(false);
    QCOMPARE(stepSpy.count(), 2); // every assignment, also an equal one
    QCOMPARE(stepSpy.at(1).at(0).toInt(), 2);
    QCOMPARE(completedSpy.count(), 1);
    QCOMPARE(completedSpy.at(0).at(0).toBool(), false);

    {
        // An assignment of the empty value is still written.
        Preferences restarted(copyOf(m_iniPath));
        // contains() is what tells a stored false from a missing key, since isCompleted() would be
        // false for both.
        QVERIFY(restarted.contains(PreferenceKey::onboardingCompleted));
        OnboardingState next(restarted);
        QCOMPARE(next.currentStep(), 2);
        QCOMPARE(next.isCompleted(), false);
    }

    state.setIsCompleted(true);
    // A negative step is neither refused nor clamped: the reopened state has to give -1 again.
    state.setCurrentStep(-1);
    Preferences restarted(copyOf(m_iniPath));
    OnboardingState next(restarted);
    QCOMPARE(next.isCompleted(), true);
    QCOMPARE(next.currentStep(), -1);
}

void TestOnboardingState::propertiesWorkThroughMetaObject()
{
    Preferences preferences(m_iniPath);
    OnboardingState state(preferences);
    QSignalSpy stepSpy(&state, &OnboardingState::currentStepChanged);

    // setProperty() returns true only for a declared property. For an unknown name it would add a
    // dynamic property and return false, so a renamed property fails here.
    QVERIFY(state.setProperty("currentStep", 5));
    QVERIFY(state.setProperty("isCompleted", true));
    QCOMPARE(state.property("currentStep").toInt(), 5);
    QCOMPARE(state.property("isCompleted").toBool(), true);
    QCOMPARE(stepSpy.count(), 1);
    QCOMPARE(preferences.integer(PreferenceKey::onboardingStep), 5);
}

void TestOnboardingState::completeOnboardingForgetsStep()
{
    Preferences preferences(m_iniPath);
    OnboardingState state(preferences);
    state.setCurrentStep(4);
    QSignalSpy completedSpy(&state, &OnboardingState::isCompletedChanged);

    state.completeOnboarding();
    QCOMPARE(state.isCompleted(), true);
    QCOMPARE(completedSpy.count(), 1);
    QCOMPARE(completedSpy.at(0).at(0).toBool(), true);
    // currentStep() would read 0 for a stored zero as well, so the key itself is looked up to show
    // that it was removed and not reset.
    QVERIFY(!preferences.contains(PreferenceKey::onboardingStep));

    Preferences restarted(copyOf(m_iniPath));
    OnboardingState next(restarted);
    QCOMPARE(next.isCompleted(), true);
    QCOMPARE(next.currentStep(), 0);
}

QTEST_GUILESS_MAIN(TestOnboardingState)
#include "tst_onboardingstate.moc"
