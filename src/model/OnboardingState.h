#pragma once

#include <QObject>

class Preferences;

// Progress through the first-run onboarding, kept in the preferences. Every
// assignment is written through at once and signalled, even when the value
// does not change.
class OnboardingState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isCompleted READ isCompleted WRITE setIsCompleted NOTIFY isCompletedChanged)
    Q_PROPERTY(int currentStep READ currentStep WRITE setCurrentStep NOTIFY currentStepChanged)

public:
    explicit OnboardingState(Preferences &preferences, QObject *parent = nullptr);

    bool isCompleted() const { return m_isCompleted; }
    void setIsCompleted(bool completed);

    int currentStep() const { return m_currentStep; } // index of the onboarding step
    void setCurrentStep(int step);

    // Marks onboarding done and forgets the step, so that the next start
    // reads step 0. currentStep keeps its value for this run.
    void completeOnboarding();

signals:
    void isCompletedChanged(bool completed);
    void currentStepChanged(int step);

private:
    Preferences &m_preferences;
    bool m_isCompleted = false;
    int m_currentStep = 0;
};
