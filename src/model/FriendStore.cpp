#include "FriendStore.h"

#include "model/PhotoFiles.h"
#include "model/PrivateFiles.h"

#include "Preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <malloc.h>
#include <sys/mman.h>

namespace {

// Files beyond this are refused unread rather than pulled into memory.
constexpr qint64 maximumFileSize = qint64(256) * 1024 * 1024;

// Standard output, unbuffered in effect, so that the line is out even if the
// process ends right after.
void printLine(const QString &text)
{
    const QByteArray utf8 = (text + u'\n').toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fflush(stdout);
}

void reportLoadFailure(const QString &description)
{
    printLine(QStringLiteral("FriendStore: failed to load \u2013 ") + description);
}

// Where the friends' photos are kept as files of their own (PhotoFiles), in
// the store's folder.
QString photoFolder(const QString &storeFolder)
{
    return storeFolder + QStringLiteral("/photos");
}

// Pages of their own (an anonymous mapping) for a file's bytes while they
// are read and parsed, rather than a heap block: a file of megabytes goes
// back to the system whole once parsed, and the allocator, which raises its
// bar for mapping blocks of their own to the largest such block freed, is not
// led to keep every later block up to that size (the photos' decoding) on
// its heaps.
class FileBytes
{
public:
    explicit FileBytes(qint64 room)
        : m_room(room), m_pages(mmap(nullptr, size_t(room), PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
    }
    FileBytes(FileBytes &&other) noexcept
        : m_room(std::exchange(other.m_room, 0)), m_size(std::exchange(other.m_size, 0)),
          m_pages(std::exchange(other.m_pages, MAP_FAILED))
    {
    }
    FileBytes &operator=(FileBytes &&other) noexcept
    {
        std::swap(m_room, other.m_room);
        std::swap(m_size, other.m_size);
        std::swap(m_pages, other.m_pages);
        return *this;
    }
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    ~FileBytes()
    {
        if (m_pages != MAP_FAILED)
            munmap(m_pages, size_t(m_room));
    }

    bool isValid() const { return m_pages != MAP_FAILED; }
    char *data() { return static_cast<char *>(m_pages); }
    qint64 room() const { return m_room; }
    qint64 size() const { return m_size; }
    void setSize(qint64 size) { m_size = size; }
    // The bytes, valid while this object lives.
    QByteArray view() const
    {
        return QByteArray::fromRawData(static_cast<const char *>(m_pages), m_size);
    }
    QByteArray copy() const { return QByteArray(static_cast<const char *>(m_pages), m_size); }

private:
    qint64 m_room;
    qint64 m_size = 0;
    void *m_pages;
};

// Reads a whole regular file of at most maximumFileSize bytes.
std::optional<FileBytes> readSmallFile(const QString &path, QString *error)
{
    // Opening a named pipe would block until someone writes to it.
    if (const QFileInfo info(path); info.exists() && !info.isFile()) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const auto tooLarge = [&] {
        *error = QStringLiteral("%1 is larger than the limit of %2 bytes")
                     .arg(path)
                     .arg(maximumFileSize);
        return std::nullopt;
    };
    const auto noRoom = [&] {
        *error = QStringLiteral("cannot read %1: no memory").arg(path);
        return std::nullopt;
    };
    if (file.size() > maximumFileSize)
        return tooLarge();
    // Room for the size just read and one byte more: a file that grew since
    // is read on with more room, up to one byte beyond the limit, which tells
    // it is too large. (QIODevice::read(n) would set n bytes aside first,
    // whatever the file holds.)
    FileBytes bytes(file.size() + 1);
    if (!bytes.isValid())
        return noRoom();
    for (;;) {
        const qint64 got = file.read(bytes.data() + bytes.size(), bytes.room() - bytes.size());
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return std::nullopt;
        }
        bytes.setSize(bytes.size() + got);
        if (bytes.size() > maximumFileSize)
            return tooLarge();
        if (got == 0)
            return bytes;
        if (bytes.size() == bytes.room()) {
            FileBytes larger(std::min(2 * bytes.room(), maximumFileSize + 1));
            if (!larger.isValid())
                return noRoom();
            std::memcpy(larger.data(), bytes.data(), size_t(bytes.size()));
            larger.setSize(bytes.size());
            bytes = std::move(larger);
        }
    }
}

} // namespace

FriendStore::FriendStore(const QString &applicationSupportDir, Preferences &preferences,
                         QObject *parent, Loading loading)
    : QObject(parent), m_preferences(preferences)
{
    m_photoWrites.setMaxThreadCount(1);
    m_folder = applicationSupportDir + QStringLiteral("/Perchly");
    // A folder that cannot be made shows up later as a failed save. The
    // folder and the files in it are the user's alone, also when an older
    // version made them with the umask's modes.
    makePrivateFolder(m_folder);
    m_fileURL = m_folder + QStringLiteral("/friends.json");
    makePrivateFile(m_fileURL);
    makePrivateFile(photoPath());
    makePrivateFile(m_fileURL + QStringLiteral(".unreadable"));

    if (const std::optional<QString> storedId = m_preferences.string(PreferenceKey::userId)) {
        m_userId = *storedId;
    } else {
        m_userId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        m_preferences.setString(PreferenceKey::userId, m_userId);
    }

    if (loading == Loading::Now) {
        takeLoaded(loadFriends(m_fileURL));
    } else {
        // The photo-writing thread reads the list first: nothing is written
        // before the list is taken, which waits for it.
        auto promise = std::make_shared<QPromise<LoadedFriends>>();
        m_loading = promise->future();
        promise->start();
        m_startLoading = [this, promise, path = m_fileURL] {
            m_photoWrites.start([promise, path] {
                promise->addResult(loadFriends(path));
                promise->finish();
            });
        };
        if (loading == Loading::InBackground)
            startLoading();
    }
    loadUserPhoto();

    m_userStatus = m_preferences.string(PreferenceKey::userStatus);
    m_userStatusUpdatedAt = m_preferences.date(PreferenceKey::userStatusUpdatedAt);
}

// The reading task holds nothing of the store's; the pool, destroyed first,
// waits for it.
FriendStore::~FriendStore() = default;

FriendStore::LoadedFriends FriendStore::loadFriends(const QString &path)
{
    LoadedFriends loaded;
    // QFileInfo::exists() is false for a dangling symlink, which is then
    // treated like a missing file.
    if (!QFileInfo::exists(path)) {
        loaded.friends.emplace();
        return loaded;
    }
    std::optional<FileBytes> data = readSmallFile(path, &loaded.error);
    if (data)
        loaded.friends = decodeFriendList(data->view(), &loaded.error);
    data.reset();
    // The photos go to files of their own, mapped rather than kept on the
    // heap; files of photos no longer listed go.
    const QString photos = photoFolder(QFileInfo(path).path());
    QList<QByteArray> used;
    if (loaded.friends) {
        for (Friend &f : *loaded.friends) {
            f.imageData = PhotoFiles::keep(f.imageData, photos);
            used.append(f.imageData);
        }
    }
    PhotoFiles::removeUnused(photos, used);
    return loaded;
}

void FriendStore::startLoading()
{
    if (const std::function<void()> start = std::exchange(m_startLoading, {}))
        start();
}

void FriendStore::ensureLoaded() const
{
    if (m_writer)
        return;
    const_cast<FriendStore *>(this)->startLoading();
    LoadedFriends loaded = m_loading.result(); // waits when still reading
    m_loading = {};
    takeLoaded(std::move(loaded));
}

void FriendStore::takeLoaded(LoadedFriends loaded) const
{
    if (loaded.friends) {
        m_friends = std::move(*loaded.friends);
    } else {
        reportLoadFailure(loaded.error);
        m_keepUnreadableFile = true;
    }
    m_writer = std::make_unique<FriendFileWriter>(m_fileURL, m_keepUnreadableFile);
    // Reading the file took several times its size (the text, its decoded
    // form), freed now, much of it on the reading thread: give it back to
    // the system rather than keep it for allocations that will not come.
    malloc_trim(0);
}

QList<Friend> FriendStore::friends() const
{
    ensureLoaded();
    return m_friends;
}

void FriendStore::whenLoaded(QObject *context, std::function<void()> then)
{
    if (m_writer || m_loading.isFinished()) {
        QMetaObject::invokeMethod(context, std::move(then), Qt::QueuedConnection);
        return;
    }
    m_loading.then(context, [then = std::move(then)](const LoadedFriends &) { then(); });
}

void FriendStore::loadUserPhoto()
{
    QString ignored;
    if (const std::optional<FileBytes> photo = readSmallFile(photoPath(), &ignored))
        m_userPhoto = photo->copy();
    else
        m_userPhoto.reset();
}

QString FriendStore::photoPath() const
{
    return m_folder + QStringLiteral("/userPhoto.png");
}

void FriendStore::setFriends(const QList<Friend> &friends)
{
    ensureLoaded();
    const QList<Friend> previous = m_friends;
    m_friends = friends;
    // New photos (downloaded, chosen) join the others in their files; the
    // files of photos no longer listed (a friend removed, a photo replaced)
    // go, as their bytes go from friends.json.
    const QString photos = photoFolder(m_folder);
    QSet<const char *> listed;
    for (qsizetype i = 0; i < m_friends.size(); ++i) {
        const QByteArray bytes = m_friends.at(i).imageData;
        const QByteArray kept = PhotoFiles::keep(bytes, photos);
        if (kept.constData() != bytes.constData())
            m_friends[i].imageData = kept;
        listed.insert(m_friends.at(i).imageData.constData());
    }
    for (const Friend &f : previous)
        if (!listed.contains(f.imageData.constData()))
            PhotoFiles::removeFileOf(f.imageData);
    // A copy, so that a receiver that assigns again does not change what the
    // receivers after it are handed.
    const QList<Friend> assigned = m_friends;
    emit friendsChanged(assigned);
}

void FriendStore::save()
{
    ensureLoaded();
    m_writer->write(m_friends);
}

bool FriendStore::waitForSaves(int timeoutMs)
{
    ensureLoaded();
    const bool photoWritten = m_photoWrites.waitForDone(timeoutMs);
    return m_writer->waitForWrites(timeoutMs) && photoWritten;
}

std::optional<Friend> FriendStore::friendWithRemoteUserId(const QString &remoteUserId) const
{
    ensureLoaded();
    for (const Friend &candidate : m_friends) {
        if (candidate.remoteUserId == remoteUserId)
            return candidate;
    }
    return std::nullopt;
}

void FriendStore::setColor(const QString &tag, const QUuid &friendId)
{
    ensureLoaded();
    for (qsizetype i = 0; i < m_friends.size(); ++i) {
        if (m_friends.at(i).id == friendId) {
            QList<Friend> changed = m_friends;
            changed[i].bgColor = tag;
            setFriends(changed);
            save();
            return;
        }
    }
}

void FriendStore::setUserPhoto(const std::optional<QByteArray> &photo)
{
    const std::optional<QByteArray> assigned = photo;
    m_userPhoto = assigned;
    emit userPhotoChanged(assigned);
    // A safe write waits for the disk, which can take long. The list is read
    // first on the same thread.
    startLoading();
    m_photoWrites.start([path = photoPath(), assigned] {
        if (assigned)
            writePrivateFile(path, *assigned);
        else
            QFile::remove(path);
    });
}

void FriendStore::setUserStatus(const std::optional<QString> &status)
{
    const std::optional<QString> assigned = status;
    m_userStatus = assigned;
    emit userStatusChanged(assigned);
    if (assigned) {
        m_preferences.setString(PreferenceKey::userStatus, *assigned);
        const QDateTime now = QDateTime::currentDateTime();
        m_userStatusUpdatedAt = now;
        emit userStatusUpdatedAtChanged(now);
        m_preferences.setDate(PreferenceKey::userStatusUpdatedAt, now);
    } else {
        m_preferences.remove(PreferenceKey::userStatus);
        m_userStatusUpdatedAt = std::nullopt;
        emit userStatusUpdatedAtChanged(std::nullopt);
        m_preferences.remove(PreferenceKey::userStatusUpdatedAt);
    }
}
