/*
 * Keeps one of two child views in a single layout and swaps them whenever the completed flag
 * really changes. The constructor and the state's signal both go through the same method, which
 * retires the old view, builds the new one and then announces the change. The two guarded pointers
 * double as the record of which view is up.
 */
#include "ui/RootPopoverView.h"

#include "model/OnboardingState.h"
#include "ui/OnboardingView.h"
#include "ui/SettingsView.h"

#include <QVBoxLayout>

RootPopoverView::RootPopoverView(OnboardingState &onboardingState, FriendStore &store,
                                 Preferences &preferences, FirebaseService *service,
                                 Notifier *notifier, std::function<void()> onDismiss,
                                 QWidget *parent)
    : QWidget(parent), m_onboardingState(onboardingState), m_store(store),
      m_preferences(preferences), m_service(service), m_notifier(notifier),
      m_onDismiss(std::move(onDismiss))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Called directly, as the signal reports only later assignments. Nobody can be connected yet
    // to the contentChanged() this first call emits.
    showContent(onboardingState.isCompleted());
    connect(&onboardingState, &OnboardingState::isCompletedChanged, this,
            &RootPopoverView::showContent);
}

void RootPopoverView::showContent(bool onboardingCompleted)
{
    // Every assignment is signalled; only a change swaps the view.
    if (onboardingCompleted ? bool(m_settings) : bool(m_onboarding))
        return;
    QWidget *old = m_settings ? static_cast<QWidget *>(m_settings) : m_onboarding.data();
    if (old) {
        layout()->removeWidget(old);
        old->hide();
        // Deleted later, not now: the flag may have been set from inside the old view, whose code
        // would still be running.
        old->deleteLater();
    }
    m_settings = nullptr;
    m_onboarding = nullptr;
    if (onboardingCompleted) {
        m_settings = new SettingsView(m_store, m_preferences, m_service, m_onDismiss, this);
        static_cast<QVBoxLayout *>(layout())->addWidget(m_settings, 0,
                                                        Qt::AlignTop | Qt::AlignHCenter);
    } else {
        m_onboarding = new OnboardingView(m_onboardingState, m_store, m_preferences, m_service,
                                          m_notifier, m_onDismiss, this);
        connect(m_onboarding, &OnboardingView::launchAtLoginChosen, this,
                &RootPopoverView::launchAtLoginChosen);
        static_cast<QVBoxLayout *>(layout())->addWidget(m_onboarding, 0,
                                                        Qt::AlignTop | Qt::AlignHCenter);
    }
    // Emitted last, so that a listener finds the new view already in the layout.
    emit contentChanged();
}
