/*
 * Swaps process-wide state for the length of a test and puts it back: environment variables in
 * TemporaryHome, file descriptor 1 in StdoutCapture. Each saves the old state when constructed and
 * restores it at the latest when destroyed, so nested objects must end in reverse order. The free
 * functions read test data and file modes independently of both.
 */
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QTest>

#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The order is shared with the paths and saved values in TemporaryHome; index 4 is the folder
// whose permissions are narrowed.
const char *const homeVariables[5] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                      "XDG_RUNTIME_DIR"};
}

TemporaryHome::TemporaryHome()
{
    const QString base = m_dir.path();
    const QString paths[5] = {base, base + "/.local/share", base + "/.config", base + "/.cache",
                              base + "/run"};
    for (int i = 0; i < 5; ++i) {
        // qgetenv() returns empty bytes for unset and empty variables alike, so the flag tells the
        // destructor which to restore.
        m_wasSet[i] = qEnvironmentVariableIsSet(homeVariables[i]);
        m_saved[i] = qgetenv(homeVariables[i]);
        QDir().mkpath(paths[i]);
        qputenv(homeVariables[i], QFile::encodeName(paths[i]));
    }
    QFile::setPermissions(paths[4],
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TemporaryHome::~TemporaryHome()
{
    for (int i = 0; i < 5; ++i) {
        if (m_wasSet[i])
            qputenv(homeVariables[i], m_saved[i]);
        else
            qunsetenv(homeVariables[i]);
    }
}

QString TemporaryHome::dataHome() const
{
    return m_dir.path() + "/.local/share";
}
QString TemporaryHome::configHome() const
{
    return m_dir.path() + "/.config";
}
QString TemporaryHome::runtimeDir() const
{
    return m_dir.path() + "/run";
}

StdoutCapture::StdoutCapture()
{
    // Text still buffered belongs to the old output and would otherwise land in the capture.
    std::fflush(stdout);
    m_file = new QTemporaryFile;
    m_file->open();
    m_savedFd = ::dup(STDOUT_FILENO);
    ::dup2(m_file->handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    stop();
    delete m_file;
}

void StdoutCapture::stop()
{
    // text() and the destructor both come here; the second call must leave the restored descriptor
    // and m_text alone.
    if (m_savedFd < 0)
        return;
    // Buffered text must reach the file before the descriptor is switched back.
    std::fflush(stdout);
    ::dup2(m_savedFd, STDOUT_FILENO);
    ::close(m_savedFd);
    m_savedFd = -1;
    // A separate handle reads from the start, while the captured descriptor's offset stands after
    // the last write.
    QFile file(m_file->fileName());
    file.open(QIODevice::ReadOnly);
    m_text = QString::fromUtf8(file.readAll());
}

QString StdoutCapture::text()
{
    stop();
    return m_text;
}

QString testDataPath(const QString &name)
{
    return QString::fromUtf8(TestPaths::dataDir) + "/" + name;
}

QByteArray readTestData(const QString &name)
{
    QFile file(testDataPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int modeOf(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Drops the file type bits: 0100644 gives 0644.
    return int(info.st_mode & 07777);
}
