#include "Preferences.h"

#include "model/PrivateFiles.h"

#include <QFileInfo>

#include <cmath>
#include <limits>

namespace {

// Truncates toward zero; out-of-range values saturate.
qint64 truncatedToInteger(double number)
{
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (std::isnan(number))
        return 0;
    if (number >= limit)
        return std::numeric_limits<qint64>::max();
    if (number <= -limit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(number);
}

bool isScalar(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

} // namespace

Preferences::Preferences(const QString &iniFilePath) : m_settings(iniFilePath, QSettings::IniFormat)
{
    // The file holds the user's id, invite code and status: its folder and
    // the file itself are the user's alone, also when an older version wrote
    // them with the umask's modes.
    makePrivateFolder(QFileInfo(iniFilePath).absolutePath());
    makePrivateFile(iniFilePath);
}

std::optional<QString> Preferences::string(const QString &key) const
{
    const QVariant value = m_settings.value(key);
    // Scalars are accepted as their text so that a value reads the same
    // before a restart (typed, from QSettings' cache) and after it (text).
    if (!isScalar(value))
        return std::nullopt;
    return value.toString();
}

bool Preferences::boolean(const QString &key) const
{
    const QVariant value = m_settings.value(key);
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
            text.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0)
            return true;
        bool ok = false;
        const double number = text.toDouble(&ok);
        return ok && number != 0;
    }
    return isScalar(value) && value.toBool();
}

qint64 Preferences::integer(const QString &key) const
{
    const QVariant value = m_settings.value(key);
    if (!isScalar(value))
        return 0;
    if (value.typeId() == QMetaType::Double)
        return truncatedToInteger(value.toDouble());
    bool ok = false;
    const qint64 integer = value.toLongLong(&ok);
    if (ok)
        return integer;
    const double number = value.toString().toDouble(&ok);
    return ok ? truncatedToInteger(number) : 0;
}

double Preferences::number(const QString &key) const
{
    const QVariant value = m_settings.value(key);
    if (!isScalar(value))
        return 0;
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? number : 0;
}

std::optional<QDateTime> Preferences::date(const QString &key) const
{
    const QVariant value = m_settings.value(key);
    // Checked by type: QVariant would happily convert ISO-looking text.
    if (value.typeId() != QMetaType::QDateTime || !value.toDateTime().isValid())
        return std::nullopt;
    return value.toDateTime();
}

void Preferences::setString(const QString &key, const QString &value)
{
    write(key, value);
}

void Preferences::setBoolean(const QString &key, bool value)
{
    write(key, value);
}

void Preferences::setInteger(const QString &key, qint64 value)
{
    write(key, value);
}

void Preferences::setNumber(const QString &key, double value)
{
    write(key, value);
}

void Preferences::setDate(const QString &key, const QDateTime &value)
{
    write(key, value);
}

void Preferences::remove(const QString &key)
{
    m_settings.remove(key);
    if (m_batchDepth > 0)
        m_pending = true;
    else
        syncPrivately();
}

bool Preferences::contains(const QString &key) const
{
    return m_settings.contains(key);
}

void Preferences::sync()
{
    syncPrivately();
}

void Preferences::write(const QString &key, const QVariant &value)
{
    m_settings.setValue(key, value);
    if (m_batchDepth > 0)
        m_pending = true;
    else
        syncPrivately();
}

Preferences::Batch::Batch(Preferences &preferences) : m_preferences(preferences)
{
    ++m_preferences.m_batchDepth;
}

Preferences::Batch::~Batch()
{
    if (--m_preferences.m_batchDepth == 0 && m_preferences.m_pending)
        m_preferences.syncPrivately();
}

void Preferences::syncPrivately()
{
    // QSettings writes a new file with the umask's mode in place of the old
    // one; the folder is private already, so narrowing it afterwards leaves
    // no moment in which others could read it.
    m_pending = false;
    ++m_fileWrites;
    m_settings.sync();
    makePrivateFile(m_settings.fileName());
}
