#pragma once

#include "ui/OnboardingView.h"
#include "ui/SettingsView.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class FirebaseService;
class FriendStore;
class Notifier;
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
    // `service` and `notifier` may be null (no usable backend, no desktop
    // notifications). `onDismiss` closes the popover.
    RootPopoverView(OnboardingState &onboardingState, FriendStore &store, Preferences &preferences,
                    FirebaseService *service, Notifier *notifier = nullptr,
                    std::function<void()> onDismiss = {}, QWidget *parent = nullptr);

    // The panel while it is shown; null during onboarding.
    SettingsView *settingsView() const { return m_settings; }
    // The onboarding view while it is shown; null once onboarding is over.
    OnboardingView *onboardingView() const { return m_onboarding; }

signals:
    void contentChanged();
    // The onboarding's last page was closed with "Launch at login" in this
    // position.
    void launchAtLoginChosen(bool launchAtLogin);

private:
    void showContent(bool onboardingCompleted);

    OnboardingState &m_onboardingState;
    FriendStore &m_store;
    Preferences &m_preferences;
    FirebaseService *m_service;
    Notifier *m_notifier;
    std::function<void()> m_onDismiss;
    QPointer<SettingsView> m_settings;
    QPointer<OnboardingView> m_onboarding;
};
