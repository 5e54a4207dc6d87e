#pragma once

#include "ui/SettingsView.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class FirebaseService;
class FriendStore;
class OnboardingState;
class Preferences;

// The content of the main popover: the onboarding flow until it is completed,
// the user's profile panel (SettingsView) afterwards. The choice follows the
// onboarding state live, both ways; every completion creates a fresh panel,
// which reads the preferences the onboarding stored.
class RootPopoverView : public QWidget
{
    Q_OBJECT

public:
    // `service` may be null (no usable backend). `onDismiss` closes the popover.
    RootPopoverView(OnboardingState &onboardingState, FriendStore &store, Preferences &preferences,
                    FirebaseService *service, std::function<void()> onDismiss = {},
                    QWidget *parent = nullptr);

    // The panel while it is shown; null during onboarding.
    SettingsView *settingsView() const { return m_settings; }
    // The onboarding view while it is shown; null once onboarding is over.
    QWidget *onboardingView() const { return m_onboarding; }

signals:
    void contentChanged();

private:
    void showContent(bool onboardingCompleted);

    OnboardingState &m_onboardingState;
    FriendStore &m_store;
    Preferences &m_preferences;
    FirebaseService *m_service;
    std::function<void()> m_onDismiss;
    QPointer<SettingsView> m_settings;
    QPointer<QWidget> m_onboarding;
};
