#pragma once

#include "app/UpdateCheck.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <optional>

class AppDelegate;
class QMenu;
class QMessageBox;

// The application menu of the user's own item and what its entries do: the
// two stored toggles, the update check, the two resets, the debug entry that
// adds a local friend from a photo file, and Quit. The menu is built afresh on
// every right click, so its check marks are read at that moment.
class ApplicationMenu : public QObject
{
    Q_OBJECT

public:
    // How long after a reset the arrow points at the user's item.
    static constexpr int arrowDelayMs = 300;
    // How long "Reset Entire App..." lets its backend clean-up run before the
    // application starts afresh, whatever the backend does.
    static constexpr int cleanUpGraceMs = 3000;

    explicit ApplicationMenu(AppDelegate &delegate, QObject *parent = nullptr);
    ~ApplicationMenu() override;

    // A new menu with the ten entries; the previous one is deleted.
    QMenu *buildAppMenu();
    // A new menu with the same entries, owned by the caller (the menu trays
    // that draw menus themselves show).
    QMenu *createMenu();
    // Builds the menu and opens it below the user's item.
    void showApplicationMenu();
    // The menu built last, while it exists.
    QMenu *menu() const { return m_menu; }

    // "Launch at Login": checked when the preference is set and the autostart
    // entry exists.
    bool launchAtLoginChecked() const;
    void toggleLaunchAtLogin();
    // Writes or removes the autostart entry; the preference follows only when
    // that worked (a failure is logged). The onboarding's last step uses it.
    void setLaunchAtLogin(bool enable);
    void togglePokeNotifications();
    void checkForUpdates();
    void resetOnboarding();
    void resetEntireApp();
    void pickAndAddFriend();
    // The chosen file: read off the main thread, then the crop window; a
    // file that is not an image opens nothing.
    void addFriendFromFile(const QString &path);
    // Called with the chosen photo and the confirmed square (image pixels).
    void addPhotoFriend(const QImage &image, const QRectF &cropRect);

    // "Name Your Friend": the entered name, or nothing.
    static std::optional<QString> askFriendName();
    // Spaces and tabs off both ends; line breaks stay.
    static QString trimSpacesAndTabs(const QString &text);

signals:
    // The arrow was asked to point at the user's item after a reset.
    void arrowOverlayRequested();
    // "Reset Entire App..." has done its local part and its backend clean-up
    // is over (or given up on): the application now starts afresh.
    void freshStartRequested();
    // The update check's dialog is about to be shown.
    void updateCheckFinished(const UpdateCheck::Result &result);

private:
    void scheduleArrow();
    void addNamedPhotoFriend(const std::optional<QByteArray> &png);
    void showUpdateResult(const UpdateCheck::Result &result);

    AppDelegate &m_delegate;
    QPointer<QMenu> m_menu;
    UpdateCheck m_updateCheck;
    bool m_freshStartPending = false;
};
