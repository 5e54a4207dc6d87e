/*
 * Keeps onboarding progress in memory and in the preferences: the constructor reads it once, and
 * each setter updates both.
 */
#include "OnboardingState.h"

#include "Preferences.h"

#include <algorithm>
#include <limits>

// Loading emits no signal. A stored step of 2147483648 is clamped to 2147483647; a bare cast would
// make it negative.
OnboardingState::OnboardingState(Preferences &preferences, QObject *parent)
    : QObject(parent), m_preferences(preferences)
{
    m_isCompleted = m_preferences.boolean(PreferenceKey::onboardingCompleted);
    // The preference holds a 64-bit integer; a step index fits in int.
    m_currentStep =
        int(std::clamp<qint64>(m_preferences.integer(PreferenceKey::onboardingStep),
                               std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void OnboardingState::setIsCompleted(bool completed)
{
    m_isCompleted = completed;
    m_preferences.setBoolean(PreferenceKey::onboardingCompleted, completed);
    // Emitted last, even for an unchanged value, so directly connected receivers find the member
    // already updated.
    emit isCompletedChanged(completed);
}

void OnboardingState::setCurrentStep(int step)
{
    m_currentStep = step;
    m_preferences.setInteger(PreferenceKey::onboardingStep, step);
    emit currentStepChanged(step);
}

void OnboardingState::completeOnboarding()
{
    setIsCompleted(true);
    // Removes only the stored step; m_currentStep keeps its value.
    m_preferences.remove(PreferenceKey::onboardingStep);
}
