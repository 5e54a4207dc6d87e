#include "ui/RootPopoverView.h"

#include "model/FriendStore.h"
#include "model/OnboardingState.h"
#include "ui/SystemColors.h"

#include <QLabel>
#include <QVBoxLayout>

RootPopoverView::RootPopoverView(OnboardingState &onboardingState, FriendStore &store,
                                 QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 24, 20, 20);
    layout->setSpacing(8);

    auto *title = new QLabel(QStringLiteral("Nookling"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto *friends = new QLabel(this);
    auto updateFriends = [friends](const QList<Friend> &list) {
        friends->setText(list.size() == 1 ? QStringLiteral("1 friend")
                                          : QStringLiteral("%1 friends").arg(list.size()));
    };
    updateFriends(store.friends());
    connect(&store, &FriendStore::friendsChanged, friends, updateFriends);
    layout->addWidget(friends);

    auto *status = new QLabel(this);
    QPalette secondary = status->palette();
    secondary.setColor(QPalette::WindowText, SystemColors::secondaryLabel());
    status->setPalette(secondary);
    auto updateOnboarding = [status](bool completed) {
        status->setText(completed ? QString() : QStringLiteral("Welcome! Let's get you set up."));
    };
    updateOnboarding(onboardingState.isCompleted());
    connect(&onboardingState, &OnboardingState::isCompletedChanged, status, updateOnboarding);
    layout->addWidget(status);
    layout->addStretch();
}
