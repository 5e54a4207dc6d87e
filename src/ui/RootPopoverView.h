#pragma once

#include <QWidget>

class FriendStore;
class OnboardingState;

// The content of the main popover: the onboarding flow until it is completed,
// the user's profile panel afterwards. For now it shows the user's summary.
class RootPopoverView : public QWidget
{
    Q_OBJECT

public:
    RootPopoverView(OnboardingState &onboardingState, FriendStore &store,
                    QWidget *parent = nullptr);
};
