// Photos kept in files of their own and mapped: the bytes handed out are the
// photo's, whatever happens to the files; the process holds their pages only
// while they are read.
#include "model/PhotoFiles.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

QStringList photoFilesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.photo")}, QDir::Files);
}

// Reads every byte, as a decode does.
quint64 readWhole(const QByteArray &bytes)
{
    quint64 sum = 0;
    for (const char c : bytes)
        sum += quint8(c);
    return sum;
}

} // namespace

class TestPhotoFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void whatIsKeptWhere_data();
    void whatIsKeptWhere();
    void oneFilePerContent();
    void pagesLeaveOnceRead();
    void unusedFilesGoUsedBytesStay();
    void anEarlierRunsFile_data();
    void anEarlierRunsFile();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
};

void TestPhotoFiles::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_folder = m_dir->path() + "/photos";
}

void TestPhotoFiles::whatIsKeptWhere_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("folderIsAFile");
    QTest::addColumn<bool>("mapped");

    const QByteArray photo = readTestData(QStringLiteral("coffee.png"));
    QTest::newRow("a photo") << photo << false << true;
    QTest::newRow("a small picture stays on the heap")
        << readTestData(QStringLiteral("astronaut-person-mask.png")) << false << false;
    QTest::newRow("just below the size that is mapped")
        << photo.left(PhotoFiles::minimumSize - 1) << false << false;
    QTest::newRow("no folder to be had: on the heap") << photo << true << false;
}

void TestPhotoFiles::whatIsKeptWhere()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, folderIsAFile);
    QFETCH(bool, mapped);

    if (folderIsAFile) {
        QFile blocker(m_folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    // A copy of its own, so that the heap case is told by its address.
    const QByteArray original(bytes.constData(), bytes.size());
    const QByteArray kept = PhotoFiles::keep(original, m_folder);
    QCOMPARE(kept, original);
    QCOMPARE(PhotoFiles::isMapped(kept), mapped);
    QCOMPARE(kept.constData() == original.constData(), !mapped);
    QCOMPARE(photoFilesIn(m_folder).size(), mapped ? 1 : 0);
    if (mapped) {
        QCOMPARE(modeOf(m_folder), 0700);
        QCOMPARE(modeOf(m_folder + u'/' + photoFilesIn(m_folder).first()), 0600);
        // Keeping it again changes nothing.
        QCOMPARE(PhotoFiles::keep(kept, m_folder).constData(), kept.constData());
    }
}

void TestPhotoFiles::oneFilePerContent()
{
    const QByteArray photo = readTestData(QStringLiteral("astronaut.png"));
    const QByteArray first =
        PhotoFiles::keep(QByteArray(photo.constData(), photo.size()), m_folder);
    const QByteArray second =
        PhotoFiles::keep(QByteArray(photo.constData(), photo.size()), m_folder);
    QVERIFY(PhotoFiles::isMapped(first));
    QCOMPARE(second.constData(), first.constData());
    QCOMPARE(photoFilesIn(m_folder).size(), 1);

    // A photo that differs in its last byte alone is a photo of its own.
    QByteArray changed = photo;
    changed[changed.size() - 1] = char(changed.back() ^ 1);
    const QByteArray third = PhotoFiles::keep(changed, m_folder);
    QVERIFY(PhotoFiles::isMapped(third));
    QCOMPARE(third, changed);
    QVERIFY(third != first);
    QCOMPARE(photoFilesIn(m_folder).size(), 2);
}

void TestPhotoFiles::pagesLeaveOnceRead()
{
    const QByteArray photo = readTestData(QStringLiteral("coffee.png"));
    QByteArray unique = photo;
    unique[0] = 'x'; // not the mapping another test made
    const QByteArray kept = PhotoFiles::keep(unique, m_folder);
    QVERIFY(PhotoFiles::isMapped(kept));
    PhotoFiles::evictAll();
    QCOMPARE(PhotoFiles::residentBytes(), 0);

    const quint64 sum = readWhole(kept);
    QVERIFY2(PhotoFiles::residentBytes() >= kept.size() - 4096,
             qPrintable(QString::number(PhotoFiles::residentBytes())));
    PhotoFiles::release(kept);
    QCOMPARE(PhotoFiles::residentBytes(), 0);
    // Read again from the file, the same bytes.
    QCOMPARE(readWhole(kept), sum);
    QCOMPARE(kept, unique);
    PhotoFiles::evictAll();
    QCOMPARE(PhotoFiles::residentBytes(), 0);
}

void TestPhotoFiles::unusedFilesGoUsedBytesStay()
{
    QByteArray a = readTestData(QStringLiteral("coffee.png"));
    QByteArray b = readTestData(QStringLiteral("astronaut.png"));
    a[1] = 'a';
    b[1] = 'b';
    const QByteArray keptA = PhotoFiles::keep(a, m_folder);
    const QByteArray keptB = PhotoFiles::keep(b, m_folder);
    // A file of an earlier run that nothing uses, and a file of another kind.
    QFile stale(m_folder + "/0123.photo");
    QVERIFY(stale.open(QIODevice::WriteOnly) && stale.write("old") == 3);
    stale.close();
    QFile other(m_folder + "/notes.txt");
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();
    QCOMPARE(photoFilesIn(m_folder).size(), 3);

    PhotoFiles::removeUnused(m_folder, {keptA, QByteArray("a heap photo")});
    QCOMPARE(photoFilesIn(m_folder).size(), 1);
    QVERIFY(QFileInfo::exists(m_folder + "/notes.txt"));
    // The removed file's photo is still whole for whoever holds it.
    QCOMPARE(keptB, b);
    QCOMPARE(keptA, a);
}

void TestPhotoFiles::anEarlierRunsFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("usedAsItIs");

    QByteArray photo = readTestData(QStringLiteral("astronaut.png"));
    photo[2] = 'e';
    QTest::newRow("holds the photo") << photo << true;
    QTest::newRow("holds other bytes of its size") << QByteArray(photo.size(), 'z') << false;
    QTest::newRow("holds a part of it") << photo.left(photo.size() / 2) << false;
}

void TestPhotoFiles::anEarlierRunsFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, usedAsItIs);

    // A photo this process has not mapped yet, as at start-up.
    QByteArray photo = readTestData(QStringLiteral("astronaut.png"));
    photo[2] = 'e';
    static char row = 'A';
    photo[3] = row++;
    if (usedAsItIs)
        content = photo;
    const QString path = m_folder + u'/' + PhotoFiles::fileNameFor(photo);
    QVERIFY(QDir().mkpath(m_folder));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(content) == content.size());
    }
    struct stat before
    {
    };
    QVERIFY(::stat(QFile::encodeName(path).constData(), &before) == 0);

    const QByteArray kept = PhotoFiles::keep(photo, m_folder);
    QVERIFY(PhotoFiles::isMapped(kept));
    QCOMPARE(kept, photo);
    struct stat after
    {
    };
    QVERIFY(::stat(QFile::encodeName(path).constData(), &after) == 0);
    // Used as it is, or written again (a new file takes the name).
    QCOMPARE(after.st_ino == before.st_ino, usedAsItIs);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), photo);
}

QTEST_GUILESS_MAIN(TestPhotoFiles)
#include "tst_photofiles.moc"
