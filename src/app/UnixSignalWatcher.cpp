/*
 * Carries a Unix signal from its handler into the Qt event loop through a socket pair. The
 * constructor opens the pair and sets up the notifier before it installs the handlers; handle()
 * writes one byte, which the notifier's slot reads back and emits as terminationRequested(). The
 * descriptors are file-wide because a signal handler is given no object.
 */
#include "app/UnixSignalWatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The write end is used from the signal handler, where only async-signal-safe
// calls are allowed; the read end wakes the event loop.
int signalPipe[2] = {-1, -1};
} // namespace

void UnixSignalWatcher::handle(int signalNumber)
{
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
}

UnixSignalWatcher::UnixSignalWatcher(QObject *parent) : QObject(parent)
{
    // On failure no handler is installed, so both signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (::read(signalPipe[0], &byte, 1) == 1)
            emit terminationRequested(byte);
    });

    struct sigaction action
    {
    };
    action.sa_handler = &UnixSignalWatcher::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

UnixSignalWatcher::~UnixSignalWatcher()
{
    // The default actions come back first, so that a late signal cannot make handle() write to a
    // closed or reused descriptor.
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    delete m_notifier;
    for (int &fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
