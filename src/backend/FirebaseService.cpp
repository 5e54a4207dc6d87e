#include "backend/FirebaseService.h"

#include "diagnostics/DebugLog.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

// GCC 12 miscompiles lambdas that capture a coroutine's parameters inside the
// coroutine body: the coroutines below contain no lambdas; their paths and
// field maps come from plain functions, and the listener callbacks are made in
// plain member functions.

namespace {

const QString usersCollection = QStringLiteral("users");
const QString friendshipsCollection = QStringLiteral("friendships");
const QString pokesCollection = QStringLiteral("pokes");
const QString unknownName = QStringLiteral("Unknown");

DocumentPath userPath(const QString &userId)
{
    return {usersCollection, userId};
}

std::optional<QString> stringField(const FieldMap &fields, const QString &key)
{
    return fields.value(key).string();
}

QString nameField(const FieldMap &fields)
{
    return stringField(fields, QStringLiteral("name")).value_or(unknownName);
}

// An integer, or a double without a fraction that a 64-bit integer can hold.
std::optional<qint64> exactInteger(const FieldValue &value)
{
    if (const auto integer = value.integer())
        return integer;
    if (value.type() != FieldValue::Type::Double)
        return std::nullopt;
    const double number = *value.number();
    // 2^63 is exact as a double; every double below it in magnitude that has
    // no fraction converts without loss.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(number) || std::trunc(number) != number || number < -limit ||
        number >= limit)
        return std::nullopt;
    return qint64(number);
}

// A number or time that the local store can keep: NaN and the infinities,
// which a peer can write but JSON cannot hold, count as absent.
std::optional<double> finiteNumber(const FieldValue &value)
{
    const std::optional<double> number = value.number();
    if (number && std::isfinite(*number))
        return number;
    return std::nullopt;
}

std::optional<Timestamp> finiteTimestamp(const FieldValue &value)
{
    const std::optional<Timestamp> time = value.timestampValue();
    if (time && std::isfinite(time->secondsSinceReferenceDate))
        return time;
    return std::nullopt;
}

FirebaseService::Profile readProfile(const FieldMap &fields)
{
    return {nameField(fields), stringField(fields, QStringLiteral("photoURL")),
            stringField(fields, QStringLiteral("status"))};
}

FriendProfileUpdate readProfileUpdate(const QString &friendId, const FieldMap &fields)
{
    FriendProfileUpdate update;
    update.userId = friendId;
    update.name = nameField(fields);
    update.photoURL = stringField(fields, QStringLiteral("photoURL"));
    update.status = stringField(fields, QStringLiteral("status"));
    update.statusUpdatedAt = finiteTimestamp(fields.value(QStringLiteral("statusUpdatedAt")));
    update.presenceState = stringField(fields, QStringLiteral("presenceState"));
    update.lastSeenAt = finiteTimestamp(fields.value(QStringLiteral("lastSeenAt")));
    update.mouseDistanceToday = finiteNumber(fields.value(QStringLiteral("mouseDistanceToday")));
    update.activeMinutesToday = exactInteger(fields.value(QStringLiteral("activeMinutesToday")));
    return update;
}

// The other user of a friendship: the first entry of "users" that is not
// `ownId`. Nothing when "users" is not an array of strings or holds no other id.
std::optional<QString> friendOf(const FieldMap &fields, const QString &ownId)
{
    const FieldArray *users = fields.value(QStringLiteral("users")).array();
    if (!users)
        return std::nullopt;
    QStringList ids;
    for (const FieldValue &entry : *users) {
        const std::optional<QString> id = entry.string();
        if (!id)
            return std::nullopt;
        ids.append(*id);
    }
    for (const QString &id : std::as_const(ids)) {
        if (id != ownId)
            return id;
    }
    return std::nullopt;
}

// `text` cut to `limit` characters (code points, as the store counts them),
// with a line in the debug log when it was longer.
QString bounded(const QString &text, int limit, const char *what)
{
    if (text.size() <= limit)
        return text; // never more code points than UTF-16 units
    const QList<uint> points = text.toUcs4();
    if (points.size() <= limit)
        return text;
    DebugLog::log(QStringLiteral("%1 cut from %2 to %3 characters before sending")
                      .arg(QLatin1String(what))
                      .arg(points.size())
                      .arg(limit));
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), limit);
}

// `text` cut to `limit` characters (code points), without a line.
QString cutToLength(const QString &text, int limit)
{
    if (text.size() <= limit)
        return text;
    const QList<uint> points = text.toUcs4();
    if (points.size() <= limit)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), limit);
}

bool isInviteCode(const QString &code)
{
    if (code.size() != FirebaseService::inviteCodeLength)
        return false;
    const QLatin1String alphabet(FirebaseService::inviteAlphabet);
    return std::all_of(code.begin(), code.end(),
                       [&alphabet](QChar character) { return alphabet.contains(character); });
}

FieldMap profileFields(const QString &name, const QString &inviteCode,
                       const std::optional<QString> &photoURL)
{
    FieldMap fields{
        {QStringLiteral("name"), bounded(name, FirebaseService::maximumNameLength, "Profile name")},
        {QStringLiteral("inviteCode"), inviteCode},
        {QStringLiteral("updatedAt"), FieldValue::serverTimestamp()}};
    if (photoURL)
        fields.insert(QStringLiteral("photoURL"), *photoURL);
    return fields;
}

FieldMap statusFields(const std::optional<QString> &status)
{
    if (status)
        return {{QStringLiteral("status"),
                 bounded(*status, FirebaseService::maximumStatusLength, "Status")},
                {QStringLiteral("statusUpdatedAt"), FieldValue::serverTimestamp()}};
    return {{QStringLiteral("status"), FieldValue::deleteField()},
            {QStringLiteral("statusUpdatedAt"), FieldValue::deleteField()}};
}

// The two ids in ascending code point order (which UTF-16 code unit order is
// not, beyond the BMP): the order the server's byte-wise collation of UTF-8
// gives as well.
std::pair<QString, QString> sortedPair(const QString &a, const QString &b)
{
    if (b.toUcs4() < a.toUcs4())
        return {b, a};
    return {a, b};
}

FieldMap friendshipFields(const QString &ownId, const QString &otherId)
{
    const auto [first, second] = sortedPair(ownId, otherId);
    return {{QStringLiteral("users"), FieldArray{first, second}},
            {QStringLiteral("status"), QStringLiteral("active")},
            {QStringLiteral("createdAt"), FieldValue::serverTimestamp()}};
}

FieldMap pokeFields(const QString &from, const QString &to, const QString &animation,
                    const std::optional<QString> &message)
{
    FieldMap fields{{QStringLiteral("from"), from},
                    {QStringLiteral("to"), to},
                    {QStringLiteral("animation"), animation},
                    {QStringLiteral("status"), QStringLiteral("queued")},
                    {QStringLiteral("timestamp"), FieldValue::serverTimestamp()}};
    if (message)
        fields.insert(QStringLiteral("message"),
                      bounded(*message, FirebaseService::maximumMessageLength, "Note"));
    return fields;
}

} // namespace

FirebaseService::FirebaseService(Backend &backend, const QString &userId, QObject *parent)
    : QObject(parent), m_backend(&backend), m_userId(userId)
{
    qRegisterMetaType<FriendProfileUpdate>();
}

FirebaseService::~FirebaseService()
{
    if (m_friendshipListener)
        m_backend->removeListener(*m_friendshipListener);
    if (m_pokeListener)
        m_backend->removeListener(*m_pokeListener);
    for (const ListenerRegistration &registration : std::as_const(m_profileListeners))
        m_backend->removeListener(registration);
}

QString FirebaseService::generateInviteCode()
{
    static_assert(sizeof(inviteAlphabet) - 1 == 32);
    QString code;
    code.reserve(inviteCodeLength);
    for (int i = 0; i < inviteCodeLength; ++i) {
        // 32 divides 2^64, so the top five bits of a uniform 64-bit value are
        // uniform over 0..31.
        const quint64 draw = QRandomGenerator::system()->generate64();
        code.append(QLatin1Char(inviteAlphabet[draw >> 59]));
    }
    return code;
}

QString FirebaseService::friendshipId(const QString &a, const QString &b)
{
    const auto [first, second] = sortedPair(a, b);
    return first + QLatin1Char('_') + second;
}

QString FirebaseService::newInviteCode()
{
    return generateInviteCode();
}

QCoro::Task<Outcome<FirebaseService::InviteCode>> FirebaseService::readInviteCode()
{
    const DocumentPath path = userPath(m_userId);
    const Outcome<DocumentSnapshot> read = co_await m_backend->getDocument(path);
    if (!read.ok())
        co_return read.error();
    if (read.value().exists) {
        if (const std::optional<QString> stored =
                stringField(read.value().fields, QStringLiteral("inviteCode")))
            co_return InviteCode{*stored, false};
    }
    co_return InviteCode{newInviteCode(), true};
}

QCoro::Task<Outcome<QString>> FirebaseService::fetchOrCreateInviteCode()
{
    const Outcome<InviteCode> code = co_await readInviteCode();
    if (!code.ok())
        co_return code.error();
    co_return code.value().code;
}

QCoro::Task<Completion> FirebaseService::publishProfile(QString name,
                                                        std::optional<QByteArray> photo)
{
    Backend *backend = m_backend;
    const DocumentPath path = userPath(m_userId);
    // Uploaded once; a retry with another code reuses the URL.
    std::optional<QString> photoURL;
    for (int attempt = 1;; ++attempt) {
        const Outcome<InviteCode> code = co_await readInviteCode();
        if (!code.ok())
            co_return code.error();
        if (photo && !photoURL) {
            const Outcome<QString> uploaded = co_await uploadPhoto(*photo);
            if (!uploaded.ok())
                co_return uploaded.error();
            photoURL = uploaded.value();
        }
        const FieldMap fields = profileFields(name, code.value().code, photoURL);
        const Completion written = co_await backend->setDocument(path, fields, true);
        // The store refuses a code that another user holds; only a code this
        // run made up may be replaced by another.
        const bool takenCode = !written.ok() && written.error().code == BackendError::AlreadyExists;
        if (!takenCode || !code.value().fresh || attempt >= maximumPublishAttempts)
            co_return written;
    }
}

QCoro::Task<Outcome<std::optional<FirebaseService::FoundUser>>>
FirebaseService::findUserByInviteCode(QString code)
{
    // No user holds a text that is not a code; the networked store would
    // refuse the lookup, and counts every lookup against the account's limit.
    if (!isInviteCode(code.toUpper()))
        co_return std::optional<FoundUser>();
    const Query query = Query(usersCollection)
                            .whereEqualTo(QStringLiteral("inviteCode"), code.toUpper())
                            .limitedTo(1);
    const Outcome<QList<DocumentSnapshot>> found = co_await m_backend->runQuery(query);
    if (!found.ok())
        co_return found.error();
    if (found.value().isEmpty())
        co_return std::optional<FoundUser>();
    const DocumentSnapshot &document = found.value().constFirst();
    const Profile profile = readProfile(document.fields);
    co_return std::optional<FoundUser>(
        FoundUser{document.path.id, profile.name, profile.photoURL, profile.status});
}

QCoro::Task<Outcome<std::optional<FirebaseService::Profile>>>
FirebaseService::fetchProfile(QString userId)
{
    const DocumentPath path = userPath(userId);
    const Outcome<DocumentSnapshot> read = co_await m_backend->getDocument(path);
    if (!read.ok())
        co_return read.error();
    if (!read.value().exists)
        co_return std::optional<Profile>();
    co_return std::optional<Profile>(readProfile(read.value().fields));
}

QCoro::Task<Completion> FirebaseService::updateStatus(std::optional<QString> status)
{
    const DocumentPath path = userPath(m_userId);
    const FieldMap fields = statusFields(status);
    if (status)
        co_return co_await m_backend->setDocument(path, fields, true);
    co_return co_await m_backend->updateDocument(path, fields);
}

QCoro::Task<Outcome<QString>> FirebaseService::uploadPhoto(QByteArray bytes)
{
    Backend *backend = m_backend;
    const QString path = QStringLiteral("photos/") + m_userId + QStringLiteral(".png");
    const Completion uploaded = co_await backend->uploadFile(path, bytes);
    if (!uploaded.ok())
        co_return uploaded.error();
    co_return co_await backend->downloadUrl(path);
}

QCoro::Task<Completion> FirebaseService::createFriendship(QString otherUserId)
{
    const DocumentPath path{friendshipsCollection, friendshipId(m_userId, otherUserId)};
    const FieldMap fields = friendshipFields(m_userId, otherUserId);
    co_return co_await m_backend->setDocument(path, fields, false);
}

QCoro::Task<Completion> FirebaseService::removeFriendship(QString otherUserId)
{
    const DocumentPath path{friendshipsCollection, friendshipId(m_userId, otherUserId)};
    co_return co_await m_backend->deleteDocument(path);
}

QCoro::Task<Completion> FirebaseService::sendPoke(QString to, QString animation,
                                                  std::optional<QString> message)
{
    const FieldMap fields = pokeFields(m_userId, to, animation, message);
    const Outcome<DocumentPath> added = co_await m_backend->addDocument(pokesCollection, fields);
    if (!added.ok())
        co_return added.error();
    co_return succeeded();
}

void FirebaseService::startFriendshipListener()
{
    if (m_friendshipListener) {
        m_backend->removeListener(*m_friendshipListener);
        m_friendshipListener.reset();
    }
    const Query query = Query(friendshipsCollection)
                            .whereArrayContains(QStringLiteral("users"), m_userId)
                            .whereEqualTo(QStringLiteral("status"), QStringLiteral("active"));
    const QPointer<FirebaseService> service(this);
    m_friendshipListener =
        m_backend->addQueryListener(query, [service](const QuerySnapshot &snapshot) {
            if (service)
                service->handleFriendshipSnapshot(snapshot);
        });
}

void FirebaseService::handleFriendshipSnapshot(const QuerySnapshot &snapshot)
{
    const QPointer<FirebaseService> service(this);
    for (const DocumentChange &change : snapshot.changes) {
        // A subscriber may have destroyed the service.
        if (!service)
            return;
        const std::optional<QString> friendId = friendOf(change.document.fields, m_userId);
        if (!friendId)
            continue;
        switch (change.type) {
        case DocumentChangeType::Added:
            // Runs on by itself; the task object may go.
            announceAddedFriend(service, m_backend, *friendId);
            break;
        case DocumentChangeType::Modified:
            break;
        case DocumentChangeType::Removed:
            removeProfileListener(*friendId);
            emit friendRemoved(*friendId);
            break;
        }
    }
}

QCoro::Task<Outcome<FirebaseService::Profile>>
FirebaseService::loadAddedFriendProfile(Backend *backend, QString friendId)
{
    const DocumentPath path = userPath(friendId);
    const Outcome<DocumentSnapshot> read = co_await backend->getDocument(path);
    if (!read.ok())
        co_return read.error();
    // A missing document reads as no fields at all.
    const FieldMap fields = read.value().exists ? read.value().fields : FieldMap();
    co_return readProfile(fields);
}

QCoro::Task<> FirebaseService::announceAddedFriend(QPointer<FirebaseService> service,
                                                   Backend *backend, QString friendId)
{
    const Outcome<Profile> profile = co_await loadAddedFriendProfile(backend, friendId);
    if (!profile.ok() || !service)
        co_return;
    emit service->friendAdded(friendId, profile.value().name);
}

void FirebaseService::startProfileListener(const QString &friendId)
{
    if (m_profileListeners.contains(friendId))
        return;
    const QPointer<FirebaseService> service(this);
    const ListenerRegistration registration = m_backend->addDocumentListener(
        userPath(friendId), [service, friendId](const DocumentSnapshot &snapshot) {
            if (service)
                service->handleProfileSnapshot(friendId, snapshot);
        });
    m_profileListeners.insert(friendId, registration);
}

void FirebaseService::removeProfileListener(const QString &friendId)
{
    const auto it = m_profileListeners.constFind(friendId);
    if (it == m_profileListeners.cend())
        return;
    m_backend->removeListener(it.value());
    m_profileListeners.erase(it);
}

void FirebaseService::handleProfileSnapshot(const QString &friendId,
                                            const DocumentSnapshot &snapshot)
{
    if (!snapshot.exists)
        return;
    emit friendProfileUpdated(readProfileUpdate(friendId, snapshot.fields));
}

void FirebaseService::startPokeListener()
{
    if (m_pokeListener) {
        m_backend->removeListener(*m_pokeListener);
        m_pokeListener.reset();
    }
    const Query query = Query(pokesCollection)
                            .whereEqualTo(QStringLiteral("to"), m_userId)
                            .whereEqualTo(QStringLiteral("status"), QStringLiteral("queued"))
                            .limitedTo(pokeBatchSize);
    const QPointer<FirebaseService> service(this);
    m_pokeListener = m_backend->addQueryListener(query, [service](const QuerySnapshot &snapshot) {
        if (service)
            service->handlePokeSnapshot(snapshot);
    });
}

void FirebaseService::handlePokeSnapshot(const QuerySnapshot &snapshot)
{
    const QPointer<FirebaseService> service(this);
    Backend *backend = m_backend;
    const FieldMap delivered{{QStringLiteral("status"), QStringLiteral("delivered")}};
    for (const DocumentChange &change : snapshot.changes) {
        if (!service)
            return;
        if (change.type != DocumentChangeType::Added)
            continue;
        const FieldMap &fields = change.document.fields;
        if (fields.isEmpty())
            continue;
        // Every poke read is marked delivered (unawaited: queued while
        // offline, its result ignored), also an unreadable one, so that it
        // leaves the queue instead of being fetched again on every change.
        backend->updateDocumentUnawaited(change.document.path, delivered);
        const std::optional<QString> from = stringField(fields, QStringLiteral("from"));
        const std::optional<QString> animation = stringField(fields, QStringLiteral("animation"));
        if (!from || !animation)
            continue;
        if (const std::optional<QString> message = stringField(fields, QStringLiteral("message"))) {
            // Each note is shown; only as much of it as is ever displayed is kept.
            emit incomingPoke(*from, *animation,
                              cutToLength(*message, maximumIncomingMessageLength));
            continue;
        }
        // A poke replaces an older one from the same sender.
        const std::optional<Timestamp> sent =
            finiteTimestamp(fields.value(QStringLiteral("timestamp")));
        const HeldPoke candidate{*animation, sent ? sent->secondsSinceReferenceDate : -INFINITY,
                                 ++m_pokeArrivals};
        auto held = m_heldPokes.find(*from);
        if (held == m_heldPokes.end()) {
            m_heldPokes.insert(*from, candidate);
            m_heldPokeSenders.append(*from);
        } else if (candidate.time >= held->time) {
            *held = candidate;
        }
    }
    // A full batch means more may be waiting: the next batch comes once these
    // have left the queue. A short one ends the paging.
    if (!service || snapshot.documents.size() >= pokeBatchSize)
        return;
    const QHash<QString, HeldPoke> pokes = std::exchange(m_heldPokes, {});
    const QStringList senders = std::exchange(m_heldPokeSenders, {});
    for (const QString &sender : senders) {
        if (!service)
            return;
        emit incomingPoke(sender, pokes.value(sender).animation, std::nullopt);
    }
}
