// Downloads through CHttpTransfer against our file service's static mode on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "FileService.h"
#include "HttpTransfer.h"
#include "TreeHelpers.h"

using treetest::ReadFile;
using treetest::WriteFile;
using Vesk::CHttpTransfer;

void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

QByteArray Pattern(int size) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) data[i] = char((i * 131) ^ (i >> 8));
    return data;
}

// Everything one transfer reported.
struct Outcome {
    QList<int> progress;
    QStringList succeeded;
    QList<QPair<int, QString>> failed;
    int progressAtSuccess = -1;  // how many progress reports came before the success
    bool done() const { return !succeeded.isEmpty() || !failed.isEmpty(); }
};

void Watch(CHttpTransfer& transfer, Outcome& outcome) {
    QObject::connect(&transfer, &CHttpTransfer::sig_downloadPro,
                     [&outcome](int p) { outcome.progress.append(p); });
    QObject::connect(&transfer, &CHttpTransfer::sig_downloadSucc, [&outcome](const QString& path) {
        outcome.succeeded.append(path);
        outcome.progressAtSuccess = outcome.progress.size();
    });
    QObject::connect(&transfer, &CHttpTransfer::sig_downloadFailed, [&outcome](int code, const QString& msg) {
        outcome.failed.append(qMakePair(code, msg));
    });
}

bool WaitFor(const Outcome& outcome, int ms = 30000) {
    const QDeadlineTimer deadline(ms);
    while (!outcome.done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return outcome.done();
}

class HttpTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path() + "/static";
        ASSERT_TRUE(WriteFile(root + "/client/brevindal-mac/2.0.0.0/patch 1.zip", Pattern(200000)));
        ASSERT_TRUE(WriteFile(root + "/new/p.bin", "moved content"));
        ASSERT_TRUE(WriteFile(root + "/small.txt", "short"));
        ASSERT_TRUE(WriteFile(root + "/empty.txt", ""));
    }

    // Started, or null with the reason recorded as a failure.
    std::unique_ptr<testsupport::FileService> Serve(testsupport::FileServiceOptions options = {}) {
        options.static_dir = root.toStdString();
        options.keep_alive = false;  // the service stops without waiting for idle connections
        auto service = std::make_unique<testsupport::FileService>(options);
        std::string error;
        if (service->start(&error)) return service;
        ADD_FAILURE() << "file service: " << error;
        return nullptr;
    }

    static QString Url(const testsupport::FileService& service, const char* path) {
        return QString::fromStdString(service.base_url()) + path;
    }

    QString dir(const char* rel) const { return tmp.path() + "/" + rel; }

    QTemporaryDir tmp;
    QString root;
    QNetworkAccessManager manager;
};

}  // namespace

TEST_F(HttpTransferTest, DecodedNameMissingFolderAndProgressToTheEnd) {
    auto service = Serve();
    ASSERT_TRUE(service);
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    const QString target = dir("appdata/update/update_patch/");
    ASSERT_TRUE(transfer.httpDownload(Url(*service, "/client/brevindal-mac/2.0.0.0/patch%201.zip"), target));
    EXPECT_TRUE(QFileInfo(target).isDir());  // created before any data arrive
    ASSERT_TRUE(WaitFor(outcome));
    EXPECT_TRUE(outcome.failed.isEmpty());
    ASSERT_EQ(outcome.succeeded, QStringList{target + "patch 1.zip"});
    EXPECT_EQ(ReadFile(target + "patch 1.zip"), Pattern(200000));
    ASSERT_FALSE(outcome.progress.isEmpty());
    EXPECT_EQ(outcome.progress.last(), 100);
    EXPECT_EQ(outcome.progressAtSuccess, outcome.progress.size());  // 100 came first
    for (int i = 1; i < outcome.progress.size(); ++i) EXPECT_LE(outcome.progress[i - 1], outcome.progress[i]);
}

TEST_F(HttpTransferTest, UrlWithoutFileNameStartsNothing) {
    auto service = Serve();
    ASSERT_TRUE(service);
    const QString base = Url(*service, "");
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    // The last three would store the download as the target folder or its parent.
    for (const char* path : {"/client/brevindal-mac/2.0.0.0/", "/client/brevindal-mac/2.0.0.0/..",
                             "/client/brevindal-mac/2.0.0.0/x%2F%2E%2E", "/client/brevindal-mac/."}) {
        EXPECT_FALSE(transfer.httpDownload(base + path, dir("never/"))) << path;
    }
    transfer.stopDownload();  // nothing running: nothing happens
    // A later download through the same manager has been answered only once every
    // request started before it has reached the server.
    const Outcome fence = [&] {
        Outcome o;
        CHttpTransfer later(&manager);
        Watch(later, o);
        EXPECT_TRUE(later.httpDownload(Url(*service, "/small.txt"), dir("fence/")));
        EXPECT_TRUE(WaitFor(o));
        return o;
    }();
    EXPECT_EQ(fence.succeeded.size(), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome.done());
    EXPECT_FALSE(QFileInfo::exists(dir("never")));
    const auto log = service->requests();
    ASSERT_EQ(log.size(), 1u) << "a refused download sent a request";
    EXPECT_EQ(log[0].path, "/small.txt");
}

TEST_F(HttpTransferTest, WithoutContentLengthNoProgressButComplete) {
    testsupport::FileServiceOptions options;
    options.chunked = true;
    auto service = Serve(options);
    ASSERT_TRUE(service);
    CHttpTransfer transfer;  // creates and owns its manager
    Outcome outcome;
    Watch(transfer, outcome);
    ASSERT_TRUE(
        transfer.httpDownload(Url(*service, "/client/brevindal-mac/2.0.0.0/patch%201.zip"), dir("d/")));
    ASSERT_TRUE(WaitFor(outcome));
    ASSERT_EQ(outcome.succeeded.size(), 1);
    // Without a length no percentage can be computed; at most the network layer's
    // closing report (total = received) gives 100.
    for (int p : outcome.progress) EXPECT_EQ(p, 100);
    EXPECT_EQ(ReadFile(dir("d/patch 1.zip")), Pattern(200000));
}

TEST_F(HttpTransferTest, ReceiverMayDeleteTheTransferFromTheSignal) {
    auto service = Serve();
    ASSERT_TRUE(service);
    auto* transfer = new CHttpTransfer(&manager);
    bool done = false;
    QObject::connect(transfer, &CHttpTransfer::sig_downloadSucc, [&](const QString&) {
        delete transfer;
        done = true;
    });
    ASSERT_TRUE(transfer->httpDownload(Url(*service, "/small.txt"), dir("d/")));
    const QDeadlineTimer deadline(30000);
    while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(done);
    EXPECT_EQ(ReadFile(dir("d/small.txt")), "short");
}

// One download each, ending in exactly one outcome signal. Every reply has ended (or been
// aborted) before the count is taken, so a second signal after the first would be seen.
TEST_F(HttpTransferTest, SingleDownloadOutcomes) {
    const int notFound = int(QNetworkReply::ContentNotFoundError);
    const struct {
        const char* name;
        const char* path;
        std::function<void(testsupport::FileServiceOptions&)> serve;
        std::function<void()> prepare;
        bool stopAtOnce;
        const char* storedAs;  // the outcome's file, in dir("d/")
        int failCode;          // 0: success expected
        QString failMessage;   // its beginning
        QByteArray content;    // of the stored file; null: no file
    } cases[] = {
        {"404 reports its code and keeps the body", "/missing/installer.pkg", nullptr, nullptr, false,
         "installer.pkg", notFound, QString("httpReadFinish err : %1").arg(notFound), "not found\n"},
        {"redirect followed, the requested name kept", "/old/p.bin",
         [](testsupport::FileServiceOptions& o) {
             o.redirects = {{"/old/p.bin", "/new/p.bin"}};
         },
         nullptr, false, "p.bin", 0, QString(), "moved content"},
        {"stop before data fails with code 5", "/small.txt",
         [](testsupport::FileServiceOptions& o) {
             o.delay_ms = 3000;
             o.fault_scope = "static";
         },
         nullptr, true, "small.txt", 5, "httpReadFinish err : 5", QByteArray()},
        {"an existing file is overwritten from the start", "/small.txt", nullptr,
         [this] { ASSERT_TRUE(WriteFile(dir("d/small.txt"), "a much longer earlier download")); }, false,
         "small.txt", 0, QString(), "short"},
        // The reply is aborted at once: a whole body arriving later must bring no second
        // failure and no success.
        {"a folder at the target fails once", "/client/brevindal-mac/2.0.0.0/patch%201.zip", nullptr,
         [this] { ASSERT_TRUE(QDir().mkpath(dir("d/patch 1.zip"))); }, false, "patch 1.zip",
         CHttpTransfer::ERR_TARGET, "m_pFile->open() err : ", QByteArray()},
        {"an empty body succeeds without creating a file", "/empty.txt", nullptr, nullptr, false, "empty.txt",
         0, QString(), QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir("d")).removeRecursively();
        testsupport::FileServiceOptions options;
        if (c.serve) c.serve(options);
        auto service = Serve(options);
        ASSERT_TRUE(service);
        if (c.prepare) c.prepare();
        {
            CHttpTransfer transfer(&manager);
            Outcome outcome;
            Watch(transfer, outcome);
            ASSERT_TRUE(transfer.httpDownload(Url(*service, c.path), dir("d/")));
            if (c.stopAtOnce) transfer.stopDownload();
            ASSERT_TRUE(WaitFor(outcome));
            const QDeadlineTimer deadline(30000);
            const auto running = [&] {
                for (QNetworkReply* r : manager.findChildren<QNetworkReply*>())
                    if (!r->isFinished()) return true;
                return false;
            };
            while (running() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            ASSERT_FALSE(running());
            QCoreApplication::processEvents();
            const QString stored = dir("d/") + c.storedAs;
            if (c.failCode == 0) {
                EXPECT_TRUE(outcome.failed.isEmpty());
                EXPECT_EQ(outcome.succeeded, QStringList{stored});
            } else {
                EXPECT_TRUE(outcome.succeeded.isEmpty());
                ASSERT_EQ(outcome.failed.size(), 1);
                EXPECT_EQ(outcome.failed[0].first, c.failCode);
                EXPECT_TRUE(outcome.failed[0].second.startsWith(c.failMessage))
                    << outcome.failed[0].second.toStdString();
            }
            if (c.content.isNull()) {
                EXPECT_FALSE(QFileInfo(stored).isFile());
            } else {
                EXPECT_EQ(ReadFile(stored), c.content);
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(HttpTransferTest, StopAfterSuccessDoesNothing) {
    auto service = Serve();
    ASSERT_TRUE(service);
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    ASSERT_TRUE(transfer.httpDownload(Url(*service, "/small.txt"), dir("d/")));
    ASSERT_TRUE(WaitFor(outcome));
    ASSERT_EQ(outcome.succeeded.size(), 1);
    // The finished reply has been released by now; stopping must not reach it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    transfer.stopDownload();
    QCoreApplication::processEvents();
    EXPECT_TRUE(outcome.failed.isEmpty());
    EXPECT_EQ(ReadFile(dir("d/small.txt")), "short");
}

// ---- resumable downloads ---------------------------------------------------------------

namespace {

const char* const PATCH_PATH = "/client/brevindal-mac/2.0.0.0/patch%201.zip";
const int PATCH_SIZE = 200000;
const int CUT = PATCH_SIZE * 40 / 100;

// Runs one transfer of `url` into `dirPath` to its end.
Outcome Download(QNetworkAccessManager& manager, const QString& url, const QString& dirPath) {
    Outcome outcome;
    CHttpTransfer transfer(&manager);
    Watch(transfer, outcome);
    EXPECT_TRUE(transfer.httpDownload(url, dirPath));
    EXPECT_TRUE(WaitFor(outcome));
    return outcome;
}

long long SentFor(const testsupport::FileService& service, const std::string& path) {
    long long sent = 0;
    for (const auto& r : service.requests())
        if (r.path == path) sent += r.sent;
    return sent;
}

}  // namespace

TEST_F(HttpTransferTest, CutDownloadResumesWithTheRestAndAboutOneFileIsSent) {
    testsupport::FileServiceOptions options;
    options.cut_after = CUT;
    options.cut_times = 1;
    auto service = Serve(options);
    ASSERT_TRUE(service);
    const QString target = dir("d/");
    const QString file = target + "patch 1.zip";

    const Outcome cut = Download(manager, Url(*service, PATCH_PATH), target);
    ASSERT_EQ(cut.failed.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(CHttpTransfer::RecordPath(file)));
    EXPECT_EQ(ReadFile(file), Pattern(PATCH_SIZE).left(CUT));

    const Outcome rest = Download(manager, Url(*service, PATCH_PATH), target);
    ASSERT_EQ(rest.succeeded, QStringList{file});
    EXPECT_TRUE(ReadFile(file) == Pattern(PATCH_SIZE));
    // The record goes only once the caller has checked the file.
    EXPECT_TRUE(QFileInfo::exists(CHttpTransfer::RecordPath(file)));
    CHttpTransfer::AcceptDownload(file);
    EXPECT_FALSE(QFileInfo::exists(CHttpTransfer::RecordPath(file)));
    EXPECT_TRUE(ReadFile(file) == Pattern(PATCH_SIZE));
    // Progress is the share of the whole file: it starts where the held bytes end.
    ASSERT_FALSE(rest.progress.isEmpty());
    EXPECT_GE(rest.progress.first(), 40);
    EXPECT_EQ(rest.progress.last(), 100);

    const auto log = service->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].range, "bytes=" + std::to_string(CUT) + "-");
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(SentFor(*service, "/client/brevindal-mac/2.0.0.0/patch 1.zip"), PATCH_SIZE);
}

// Held bytes that cannot be completed are dropped and the whole file is fetched: the
// server's file changed (If-Range differs, 200), the held length is past its end (416),
// the record has no validator or names another URL, or the file holds fewer bytes than the
// record says (no Range at all).
TEST_F(HttpTransferTest, HeldBytesThatCannotBeCompletedAreFetchedAgainWhole) {
    enum class Spoil { ChangedOnServer, PastTheEnd, NoValidator, OtherUrl, ShorterFile };
    const struct {
        const char* name;
        Spoil spoil;
        int expectedStatus;  // of the first request after the cut
        bool ranged;
        std::size_t requests;  // after the cut
    } cases[] = {
        {"file changed on the server", Spoil::ChangedOnServer, 200, true, 1},
        {"held length past the end", Spoil::PastTheEnd, 416, true, 2},
        {"record without validator", Spoil::NoValidator, 200, false, 1},
        {"record of another URL", Spoil::OtherUrl, 200, false, 1},
        {"file shorter than its record", Spoil::ShorterFile, 200, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray original = Pattern(PATCH_SIZE);
        ASSERT_TRUE(WriteFile(root + "/client/brevindal-mac/2.0.0.0/patch 1.zip", original));
        testsupport::FileServiceOptions options;
        options.cut_after = CUT;
        options.cut_times = 1;
        auto service = Serve(options);
        ASSERT_TRUE(service);
        const QString target = dir(c.name) + "/";
        const QString file = target + "patch 1.zip";
        const QString record = CHttpTransfer::RecordPath(file);
        ASSERT_EQ(Download(manager, Url(*service, PATCH_PATH), target).failed.size(), 1);
        ASSERT_TRUE(QFileInfo::exists(record));

        QByteArray expected = original;
        QJsonObject o = QJsonDocument::fromJson(ReadFile(record)).object();
        switch (c.spoil) {
            case Spoil::ChangedOnServer:
                expected = Pattern(PATCH_SIZE + 10).mid(10);
                expected[0] = 'X';
                ASSERT_TRUE(WriteFile(root + "/client/brevindal-mac/2.0.0.0/patch 1.zip", expected + "!"));
                expected += "!";
                break;
            case Spoil::PastTheEnd:
                o.insert("bytes", PATCH_SIZE + 5);
                o.remove("total");  // a record of an older updater, which wrote none
                ASSERT_TRUE(WriteFile(file, original + "extra"));
                break;
            case Spoil::NoValidator:
                o.insert("etag", "");
                o.insert("lastModified", "");
                break;
            case Spoil::OtherUrl:
                o.insert("url", Url(*service, "/elsewhere/patch%201.zip"));
                break;
            case Spoil::ShorterFile:
                ASSERT_EQ(o.value("bytes").toDouble(), double(CUT));
                ASSERT_TRUE(WriteFile(file, original.left(CUT / 2)));
                break;
        }
        ASSERT_TRUE(WriteFile(record, QJsonDocument(o).toJson()));

        const Outcome again = Download(manager, Url(*service, PATCH_PATH), target);
        ASSERT_EQ(again.succeeded, QStringList{file});
        EXPECT_TRUE(ReadFile(file) == expected);
        const QJsonObject kept = QJsonDocument::fromJson(ReadFile(record)).object();
        EXPECT_EQ(kept.value("bytes").toDouble(), double(expected.size())) << "record of the new whole file";
        const auto log = service->requests();
        ASSERT_EQ(log.size(), 1 + c.requests);
        EXPECT_EQ(log[1].status, c.expectedStatus);
        EXPECT_EQ(!log[1].range.empty(), c.ranged) << log[1].range;
        EXPECT_EQ(log.back().status, 200);
        EXPECT_EQ(log.back().sent, static_cast<long long>(expected.size()));
    }
}

// The body of an error answer never counts as held: the held bytes stay and the next
// attempt still completes them.
TEST_F(HttpTransferTest, ErrorAnswerToAResumeKeepsTheHeldBytes) {
    testsupport::FileServiceOptions options;
    options.cut_after = CUT;
    options.cut_times = 1;
    auto service = Serve(options);
    ASSERT_TRUE(service);
    const QString target = dir("d/");
    const QString file = target + "patch 1.zip";
    ASSERT_EQ(Download(manager, Url(*service, PATCH_PATH), target).failed.size(), 1);
    const QByteArray record = ReadFile(CHttpTransfer::RecordPath(file));

    // Qt may have re-sent the cut request on its own, so the 503 is set up only now, for the
    // first request the service sees after a restart on the same port (the same URL).
    service->options().cut_after = -1;
    service->options().cut_times = 0;
    service->options().fail_at = {1};
    service->options().fail_status = 503;
    service->options().fault_scope = "static";
    std::string error;
    ASSERT_TRUE(service->restart(&error)) << error;

    const Outcome refused = Download(manager, Url(*service, PATCH_PATH), target);
    ASSERT_EQ(refused.failed.size(), 1);
    EXPECT_EQ(ReadFile(file), Pattern(PATCH_SIZE).left(CUT));
    EXPECT_EQ(ReadFile(CHttpTransfer::RecordPath(file)), record);

    const Outcome rest = Download(manager, Url(*service, PATCH_PATH), target);
    ASSERT_EQ(rest.succeeded.size(), 1);
    EXPECT_TRUE(ReadFile(file) == Pattern(PATCH_SIZE));
}

TEST_F(HttpTransferTest, SilentServerFailsTheTransfer) {
    testsupport::FileServiceOptions options;
    options.delay_ms = 5000;
    options.fault_scope = "static";
    auto service = Serve(options);
    ASSERT_TRUE(service);
    CHttpTransfer::SetPaceRules(300, 0, 0, 0);
    const Outcome outcome = Download(manager, Url(*service, "/small.txt"), dir("d/"));
    CHttpTransfer::SetPaceRules(0, 0, 0, 0);
    EXPECT_TRUE(outcome.succeeded.isEmpty());
    ASSERT_EQ(outcome.failed.size(), 1);
    EXPECT_EQ(outcome.failed[0].first, CHttpTransfer::ERR_TOO_SLOW);
}

TEST_F(HttpTransferTest, FailedTransferReleasesItsReplyWithItself) {
    auto service = Serve();
    ASSERT_TRUE(service);
    {
        const Outcome outcome = Download(manager, Url(*service, "/missing/installer.pkg"), dir("d/"));
        ASSERT_EQ(outcome.failed.size(), 1);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(manager.findChildren<QNetworkReply*>().isEmpty());
}

// ---- what arrived decides ----------------------------------------------------------------

namespace {

// A reply played from a script, standing for what the network layer may report: the
// status and headers (again, after a re-send of its own), body pieces, and the finish
// with or without an error whatever arrived.
class ScriptedReply : public QNetworkReply {
public:
    struct Step {
        enum Kind { Meta, Data, Finish } kind;
        int status = 0;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray data;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
    };

    ScriptedReply(const QNetworkRequest& request, QList<Step> steps, QObject* parent)
        : QNetworkReply(parent), m_steps(std::move(steps)) {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        open(QIODevice::ReadOnly);
        QTimer::singleShot(0, this, &ScriptedReply::Next);
    }
    void abort() override {
        if (isFinished()) return;
        m_steps.clear();
        setError(OperationCanceledError, QStringLiteral("aborted"));
        setFinished(true);
        emit finished();
    }
    qint64 bytesAvailable() const override { return m_buffer.size() + QNetworkReply::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = qMin<qint64>(maxSize, m_buffer.size());
        memcpy(data, m_buffer.constData(), size_t(n));
        m_buffer.remove(0, int(n));
        return n;
    }

private:
    void Next() {
        if (m_steps.isEmpty() || isFinished()) return;
        const Step step = m_steps.takeFirst();
        switch (step.kind) {
            case Step::Meta:
                m_received = 0;
                setAttribute(QNetworkRequest::HttpStatusCodeAttribute, step.status);
                for (const auto& h : step.headers) setRawHeader(h.first, h.second);
                emit metaDataChanged();
                break;
            case Step::Data:
                m_buffer += step.data;
                m_received += step.data.size();
                emit readyRead();
                emit downloadProgress(m_received, header(QNetworkRequest::ContentLengthHeader).toLongLong());
                break;
            case Step::Finish:
                if (step.error != NoError) setError(step.error, QStringLiteral("scripted"));
                setFinished(true);
                emit finished();
                return;
        }
        QTimer::singleShot(0, this, &ScriptedReply::Next);
    }

    QList<Step> m_steps;
    QByteArray m_buffer;
    qint64 m_received = 0;
};

using Step = ScriptedReply::Step;

Step Meta(int status, QList<QPair<QByteArray, QByteArray>> headers) {
    Step s{Step::Meta};
    s.status = status;
    s.headers = std::move(headers);
    return s;
}
Step Data(const QByteArray& bytes) {
    Step s{Step::Data};
    s.data = bytes;
    return s;
}
Step Finish(QNetworkReply::NetworkError error = QNetworkReply::NoError) {
    Step s{Step::Finish};
    s.error = error;
    return s;
}

// Answers each request with the next script and records the Range asked for.
class ScriptedManager : public QNetworkAccessManager {
public:
    QList<QList<Step>> scripts;
    QList<QByteArray> ranges;

protected:
    QNetworkReply* createRequest(Operation, const QNetworkRequest& request, QIODevice*) override {
        ranges << request.rawHeader("Range");
        return new ScriptedReply(request,
                                 scripts.isEmpty() ? QList<Step>{Finish(QNetworkReply::ContentNotFoundError)}
                                                   : scripts.takeFirst(),
                                 this);
    }
};

const int FILE_SIZE = 1000;
const QByteArray WHOLE = Pattern(FILE_SIZE);

QList<QPair<QByteArray, QByteArray>> Headers(const char* etag, qint64 length, const QByteArray& range = {}) {
    QList<QPair<QByteArray, QByteArray>> h{{"ETag", etag}};
    if (length >= 0) h << qMakePair(QByteArray("Content-Length"), QByteArray::number(length));
    if (!range.isEmpty()) h << qMakePair(QByteArray("Content-Range"), range);
    return h;
}

}  // namespace

// Each answer is counted against what it announced, the file against its total: a
// "finished" that did not bring every byte is an interruption, whatever the network layer
// reports, and the counted prefix stays for the next attempt.
TEST_F(HttpTransferTest, OnlyAnswersThatBroughtEveryAnnouncedByteSucceed) {
    const struct {
        const char* name;
        qint64 held;       // bytes held (with a record: ETag "v1", total FILE_SIZE) before
        qint64 published;  // the manifest's size; 0: none
        QList<QList<Step>> scripts;
        int failCode;              // 0: success
        QByteArray fileAfter;      // what the target holds afterwards
        qint64 recordBytes;        // the record's bytes afterwards; -1: no record
        QList<QByteArray> ranges;  // the Range of each request made
    } cases[] = {
        {"whole answer",
         0,
         0,
         {{Meta(200, Headers("\"v1\"", FILE_SIZE)), Data(WHOLE.left(600)), Data(WHOLE.mid(600)), Finish()}},
         0,
         WHOLE,
         FILE_SIZE,
         {""}},
        {"finished without error after 40 %",
         0,
         0,
         {{Meta(200, Headers("\"v1\"", FILE_SIZE)), Data(WHOLE.left(400)), Finish()}},
         CHttpTransfer::ERR_INCOMPLETE,
         WHOLE.left(400),
         400,
         {""}},
        {"finished with an error after 40 %",
         0,
         0,
         {{Meta(200, Headers("\"v1\"", FILE_SIZE)), Data(WHOLE.left(400)),
           Finish(QNetworkReply::RemoteHostClosedError)}},
         int(QNetworkReply::RemoteHostClosedError),
         WHOLE.left(400),
         400,
         {""}},
        {"a second answer after data (request re-sent by the network layer)",
         0,
         0,
         {{Meta(200, Headers("\"v1\"", FILE_SIZE)), Data(WHOLE.left(400)),
           Meta(200, Headers("\"v1\"", FILE_SIZE)), Data(WHOLE), Finish()}},
         CHttpTransfer::ERR_INCOMPLETE,
         WHOLE.left(400),
         400,
         {""}},
        {"more bytes than announced",
         0,
         0,
         {{Meta(200, Headers("\"v1\"", 600)), Data(WHOLE.left(500)), Data(WHOLE.mid(500, 300)), Finish()}},
         CHttpTransfer::ERR_INCOMPLETE,
         WHOLE.left(600),
         600,
         {""}},
        {"no Content-Length, closed before the published size",
         0,
         FILE_SIZE,
         {{Meta(200, Headers("\"v1\"", -1)), Data(WHOLE.left(400)), Finish()}},
         CHttpTransfer::ERR_INCOMPLETE,
         WHOLE.left(400),
         400,
         {""}},
        {"no Content-Length, the published size reached",
         0,
         FILE_SIZE,
         {{Meta(200, Headers("\"v1\"", -1)), Data(WHOLE), Finish()}},
         0,
         WHOLE,
         FILE_SIZE,
         {""}},
        {"announced size is not the published one",
         0,
         FILE_SIZE + 1,
         {{Meta(200, Headers("\"v1\"", FILE_SIZE)), Data(WHOLE), Finish()}},
         CHttpTransfer::ERR_MISMATCH,
         QByteArray(),
         -1,
         {""}},
        {"206 completing the held bytes",
         400,
         0,
         {{Meta(206, Headers("\"v1\"", 600, "bytes 400-999/1000")), Data(WHOLE.mid(400)), Finish()}},
         0,
         WHOLE,
         FILE_SIZE,
         {"bytes=400-"}},
        {"206 with a short range",
         400,
         0,
         {{Meta(206, Headers("\"v1\"", 300, "bytes 400-699/1000")), Data(WHOLE.mid(400, 300)), Finish()}},
         CHttpTransfer::ERR_INCOMPLETE,
         WHOLE.left(700),
         700,
         {"bytes=400-"}},
        {"206 ending before its Content-Range",
         400,
         0,
         {{Meta(206, Headers("\"v1\"", 600, "bytes 400-999/1000")), Data(WHOLE.mid(400, 100)), Finish()}},
         CHttpTransfer::ERR_INCOMPLETE,
         WHOLE.left(500),
         500,
         {"bytes=400-"}},
        {"206 with another validator starts from zero",
         400,
         0,
         {{Meta(206, Headers("\"v2\"", 600, "bytes 400-999/1000")), Data(QByteArray(600, 'x')), Finish()},
          {Meta(200, Headers("\"v2\"", FILE_SIZE)), Data(WHOLE), Finish()}},
         0,
         WHOLE,
         FILE_SIZE,
         {"bytes=400-", ""}},
        {"206 starting elsewhere starts from zero",
         400,
         0,
         {{Meta(206, Headers("\"v1\"", 700, "bytes 300-999/1000")), Data(QByteArray(700, 'x')), Finish()},
          {Meta(200, Headers("\"v1\"", FILE_SIZE)), Data(WHOLE), Finish()}},
         0,
         WHOLE,
         FILE_SIZE,
         {"bytes=400-", ""}},
        {"206 of another total starts from zero",
         400,
         0,
         {{Meta(206, Headers("\"v1\"", 800, "bytes 400-1199/1200")), Data(QByteArray(800, 'x')), Finish()},
          {Meta(200, Headers("\"v1\"", FILE_SIZE)), Data(WHOLE), Finish()}},
         0,
         WHOLE,
         FILE_SIZE,
         {"bytes=400-", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = dir("scripted/");
        const QString file = target + "f.bin";
        QDir(dir("scripted")).removeRecursively();
        if (c.held > 0) {
            ASSERT_TRUE(WriteFile(file, WHOLE.left(int(c.held))));
            QJsonObject o{{"url", "http://127.0.0.1:9/f.bin"},
                          {"etag", "\"v1\""},
                          {"lastModified", ""},
                          {"bytes", double(c.held)},
                          {"total", double(FILE_SIZE)}};
            ASSERT_TRUE(WriteFile(CHttpTransfer::RecordPath(file), QJsonDocument(o).toJson()));
        }
        ScriptedManager scripted;
        scripted.scripts = c.scripts;
        Outcome outcome;
        {
            CHttpTransfer transfer(&scripted);
            Watch(transfer, outcome);
            transfer.SetExpectedSize(c.published);
            ASSERT_TRUE(transfer.httpDownload("http://127.0.0.1:9/f.bin", target));
            ASSERT_TRUE(WaitFor(outcome, 10000));
            // The script plays to its end (or was aborted); nothing more may be reported.
            const QDeadlineTimer deadline(10000);
            const auto running = [&] {
                for (QNetworkReply* r : scripted.findChildren<QNetworkReply*>())
                    if (!r->isFinished()) return true;
                return false;
            };
            while (running() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::processEvents();
        }
        if (c.failCode == 0) {
            EXPECT_TRUE(outcome.failed.isEmpty())
                << (outcome.failed.isEmpty() ? "" : outcome.failed[0].second.toStdString());
            EXPECT_EQ(outcome.succeeded, QStringList{file});
        } else {
            EXPECT_TRUE(outcome.succeeded.isEmpty());
            EXPECT_EQ(outcome.failed.size(), 1);
            if (!outcome.failed.isEmpty())
                EXPECT_EQ(outcome.failed[0].first, c.failCode) << outcome.failed[0].second.toStdString();
        }
        if (c.fileAfter.isNull()) {
            EXPECT_FALSE(QFileInfo::exists(file));
        } else {
            EXPECT_TRUE(ReadFile(file) == c.fileAfter) << ReadFile(file).size() << " bytes";
        }
        const QByteArray record = ReadFile(CHttpTransfer::RecordPath(file));
        if (c.recordBytes < 0) {
            EXPECT_FALSE(QFileInfo::exists(CHttpTransfer::RecordPath(file)));
        } else {
            EXPECT_EQ(QJsonDocument::fromJson(record).object().value("bytes").toDouble(),
                      double(c.recordBytes))
                << record.toStdString();
        }
        EXPECT_EQ(scripted.ranges, c.ranges);
    }
}

// Our service cuts every answer at 40 %. The network layer meets the close either with an
// error or, now and then, with a "finished" of its own; each run has to fail with the
// counted prefix and its record kept, and the next attempt asks only for the rest.
TEST_F(HttpTransferTest, ServerCuttingMidBodyNeverPassesShort) {
    testsupport::FileServiceOptions options;
    options.cut_after = CUT;
    auto service = Serve(options);
    ASSERT_TRUE(service);
    const int runs = 40;
    QMap<QString, int> endings;
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE(i);
        const QString target = dir("cut") + QString::number(i) + "/";
        const QString file = target + "patch 1.zip";
        const Outcome cut = Download(manager, Url(*service, PATCH_PATH), target);
        EXPECT_TRUE(cut.succeeded.isEmpty());
        ASSERT_EQ(cut.failed.size(), 1);
        endings[cut.failed[0].second.section(' ', 0, 1)]++;
        EXPECT_TRUE(ReadFile(file) == Pattern(PATCH_SIZE).left(CUT));
        const QJsonObject record =
            QJsonDocument::fromJson(ReadFile(CHttpTransfer::RecordPath(file))).object();
        EXPECT_EQ(record.value("bytes").toDouble(), double(CUT));
        EXPECT_EQ(record.value("total").toDouble(), double(PATCH_SIZE));
    }
    for (auto it = endings.begin(); it != endings.end(); ++it)
        std::printf("cut mid-body: %d of %d runs ended with \"%s ...\"\n", it.value(), runs,
                    qPrintable(it.key()));
    // Every cut run asked once, and the 40 runs together fetched 40 prefixes: no re-send of
    // the network layer's own went unnoticed into a file.
    long long requests = 0;
    for (const auto& r : service->requests())
        requests += r.path == "/client/brevindal-mac/2.0.0.0/patch 1.zip";
    EXPECT_GE(requests, runs);
}

// A file size limit (as a full disk would) stops the writing: one failure, the reply
// aborted, nothing reported after it.
TEST_F(HttpTransferTest, ShortWriteFailsOnceAndAbortsTheReply) {
    auto service = Serve();
    ASSERT_TRUE(service);
    const QString target = dir("limited/");
    ASSERT_TRUE(QDir().mkpath(target));
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
    struct rlimit limited = old;
    limited.rlim_cur = 50000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Outcome outcome;
    {
        CHttpTransfer transfer(&manager);
        Watch(transfer, outcome);
        ASSERT_TRUE(transfer.httpDownload(Url(*service, PATCH_PATH), target));
        WaitFor(outcome);
        const QDeadlineTimer deadline(30000);
        const auto running = [&] {
            for (QNetworkReply* r : manager.findChildren<QNetworkReply*>())
                if (!r->isFinished()) return true;
            return false;
        };
        while (running() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::processEvents();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(outcome.succeeded.isEmpty());
    ASSERT_EQ(outcome.failed.size(), 1);
    EXPECT_EQ(outcome.failed[0].first, CHttpTransfer::ERR_TARGET);
    EXPECT_TRUE(outcome.failed[0].second.contains("failed")) << outcome.failed[0].second.toStdString();
    EXPECT_LE(QFileInfo(target + "patch 1.zip").size(), 50000);
}

// ---- bounded downloads ---------------------------------------------------------------------

namespace {

const int HOSTILE_BODY = 4000;
const qint64 UNPUBLISHED_LIMIT = 8192;

// The files the updater fetches, each with the bound it gets: a patch and a delta patch by
// their published sizes, a script by its published size or, without one, by a fixed limit.
struct FileKind {
    const char* name;
    const char* path;
    bool published;
};
const FileKind FILE_KINDS[] = {
    {"patch", "/2.0.0.0/patch_2.0.0.0.zip", true},
    {"delta patch", "/2.0.0.0/delta_2.0.0.0.bdelta", true},
    {"script with its size", "/2.0.0.0/config.sh", true},
    {"script without a size", "/2.0.0.0/config.sh", false},
};

void Bound(CHttpTransfer& transfer, const FileKind& kind) {
    if (kind.published) {
        transfer.SetExpectedSize(HOSTILE_BODY);
    } else {
        transfer.SetSizeLimit(UNPUBLISHED_LIMIT);
    }
}

qint64 LimitOf(const FileKind& kind) {
    return kind.published ? HOSTILE_BODY : UNPUBLISHED_LIMIT;
}

// Runs one bounded transfer to its end, every reply finished or aborted before it returns.
Outcome DownloadBounded(QNetworkAccessManager& manager, const FileKind& kind, const QString& url,
                        const QString& target, QString* reason = nullptr) {
    Outcome outcome;
    {
        CHttpTransfer transfer(&manager);
        Watch(transfer, outcome);
        Bound(transfer, kind);
        EXPECT_TRUE(transfer.httpDownload(url, target));
        EXPECT_TRUE(WaitFor(outcome, 60000));
        if (reason) *reason = transfer.FailureReason();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return outcome;
}

// What the target folder holds after a failed download.
enum class Left {
    Nothing,       // no bytes of the answer: no file, or an empty one
    LimitExactly,  // exactly the limit's bytes of the answer, and no record
    HeldPrefix,    // a prefix of the file with a record of exactly its bytes (or no bytes at all)
    WholeFile,     // success
};

}  // namespace

// Each hostile answer for each kind of file: the download fails or succeeds as the bound
// says, nothing past the limit reaches the disk, junk is never resumed, and a held prefix is.
TEST_F(HttpTransferTest, HostileAnswersAreBoundedForEveryFile) {
    const QByteArray body = Pattern(HOSTILE_BODY);
    for (const FileKind& kind : FILE_KINDS) ASSERT_TRUE(WriteFile(root + kind.path, body));
    struct Row {
        const char* name;
        std::function<void(testsupport::FileServiceOptions&)> serve;
        int windowMs, deadlineBaseMs;  // pace rules (0: the defaults)
        int failPublished, failUnpublished;
        Left left;
        const char* reason;  // the failure page's reason contains this
    };
    const Row rows[] = {
        {"endless chunked answer",
         [](testsupport::FileServiceOptions& o) {
             o.extra_args = {"--extra-bytes", "endless"};
         },
         0, 0, CHttpTransfer::ERR_TOO_LARGE, CHttpTransfer::ERR_TOO_LARGE, Left::LimitExactly, "bytes"},
        {"more bytes than published, with a length",
         [](testsupport::FileServiceOptions& o) {
             o.extra_args = {"--extra-bytes", "8192"};
         },
         0, 0, CHttpTransfer::ERR_MISMATCH, CHttpTransfer::ERR_TOO_LARGE, Left::Nothing, "bytes"},
        {"more bytes than published, without a length",
         [](testsupport::FileServiceOptions& o) {
             o.chunked = true;
             o.extra_args = {"--extra-bytes", "8192"};
         },
         0, 0, CHttpTransfer::ERR_TOO_LARGE, CHttpTransfer::ERR_TOO_LARGE, Left::LimitExactly, "bytes"},
        // 320 bytes a second against at least 1 KiB in any second.
        {"a trickle below the minimum rate",
         [](testsupport::FileServiceOptions& o) {
             o.extra_args = {"--trickle", "32/100"};
         },
         1000, 0, CHttpTransfer::ERR_TOO_SLOW, CHttpTransfer::ERR_TOO_SLOW, Left::HeldPrefix,
         "less than 1 KiB in 1 s"},
        // About 5 KiB a second: the whole file within a second or so.
        {"a trickle above the minimum rate finishes",
         [](testsupport::FileServiceOptions& o) {
             o.extra_args = {"--trickle", "512/100"};
         },
         1000, 0, 0, 0, Left::WholeFile, ""},
        // The same trickle with a deadline shorter than its eight pieces take.
        {"a download past its deadline",
         [](testsupport::FileServiceOptions& o) {
             o.extra_args = {"--trickle", "512/100"};
         },
         1000, 400, CHttpTransfer::ERR_TOO_SLOW, CHttpTransfer::ERR_TOO_SLOW, Left::HeldPrefix,
         "not finished within 0.4 s"},
    };
    testsupport::FileServiceOptions plainOptions;
    auto plain = Serve(plainOptions);
    ASSERT_TRUE(plain);
    for (const Row& row : rows) {
        testsupport::FileServiceOptions options;
        options.fault_scope = "static";
        row.serve(options);
        auto service = Serve(options);
        ASSERT_TRUE(service);
        for (const FileKind& kind : FILE_KINDS) {
            SCOPED_TRACE(std::string(row.name) + ", " + kind.name);
            const QString target = dir("bounded/");
            const QString file = target + QFileInfo(kind.path).fileName();
            QDir(target).removeRecursively();
            // A huge rate: the deadline is the base alone.
            CHttpTransfer::SetPaceRules(row.windowMs, 1024, row.deadlineBaseMs,
                                        row.deadlineBaseMs > 0 ? (1LL << 40) : 0);
            QString reason;
            const Outcome outcome = DownloadBounded(manager, kind, Url(*service, kind.path), target, &reason);
            CHttpTransfer::SetPaceRules(0, 0, 0, 0);
            const int failCode = kind.published ? row.failPublished : row.failUnpublished;
            if (failCode == 0) {
                EXPECT_TRUE(outcome.failed.isEmpty())
                    << (outcome.failed.isEmpty() ? "" : outcome.failed[0].second.toStdString());
                EXPECT_EQ(outcome.succeeded, QStringList{file});
            } else {
                EXPECT_TRUE(outcome.succeeded.isEmpty());
                ASSERT_EQ(outcome.failed.size(), 1);
                EXPECT_EQ(outcome.failed[0].first, failCode) << outcome.failed[0].second.toStdString();
                EXPECT_TRUE(reason.contains(row.reason)) << reason.toStdString();
            }
            const QByteArray held = QFileInfo::exists(file) ? ReadFile(file) : QByteArray();
            const QString recordPath = CHttpTransfer::RecordPath(file);
            const double recorded =
                QJsonDocument::fromJson(ReadFile(recordPath)).object().value("bytes").toDouble(-1);
            switch (row.left) {
                case Left::Nothing:
                    EXPECT_TRUE(held.isEmpty()) << held.size() << " bytes";
                    EXPECT_FALSE(QFileInfo::exists(recordPath));
                    break;
                case Left::LimitExactly:
                    EXPECT_EQ(held.size(), LimitOf(kind));
                    EXPECT_TRUE(held.startsWith(body));
                    EXPECT_FALSE(QFileInfo::exists(recordPath)) << "junk would be resumed";
                    break;
                case Left::HeldPrefix:
                    EXPECT_LT(held.size(), HOSTILE_BODY);
                    EXPECT_TRUE(body.startsWith(held));
                    if (!held.isEmpty()) EXPECT_EQ(recorded, double(held.size()));
                    break;
                case Left::WholeFile:
                    EXPECT_TRUE(held == body);
                    break;
            }
            // The next run: a held prefix is completed, junk was not kept to be resumed.
            // A new manager, as the next run is a new process.
            QNetworkAccessManager nextRun;
            const Outcome next = DownloadBounded(nextRun, kind, Url(*plain, kind.path), target);
            EXPECT_EQ(next.succeeded.size(), 1);
            EXPECT_TRUE(ReadFile(file) == body);
        }
    }
}

namespace {

// The peak resident size of this process since the last ResetPeakMemory, in KiB.
qint64 PeakMemoryKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

bool ResetPeakMemory() {
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A manager that counts the requests sent through it.
class CountingManager : public QNetworkAccessManager {
public:
    int requests = 0;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
        ++requests;
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

}  // namespace

// The race of a loaded machine, forced: the answer (an endless one, as fast as loopback
// takes it) arrives before the read limit has reached Qt's network thread. The download still
// ends at its size limit at once, memory stays bounded, and the next download given the
// same manager (the full-file patch after a delta) takes a fresh one instead, so that it
// cannot wait behind the stuck stream.
TEST_F(HttpTransferTest, AnAnswerArrivingBeforeTheReadLimitIsStillBounded) {
    CountingManager manager;
    const QByteArray body = Pattern(HOSTILE_BODY);
    const FileKind& kind = FILE_KINDS[0];
    ASSERT_TRUE(WriteFile(root + kind.path, body));
    testsupport::FileServiceOptions options;
    options.fault_scope = "static";
    options.extra_args = {"--extra-bytes", "endless-unpaced"};
    auto flood = Serve(options);
    ASSERT_TRUE(flood);
    auto plain = Serve();
    ASSERT_TRUE(plain);
    const QString target = dir("raced/");
    const QString file = target + QFileInfo(kind.path).fileName();
    struct Knob {
        Knob() { qputenv("BREVINDAL_TEST_PAUSE_BEFORE_READ_LIMIT_MS", "300"); }
        ~Knob() {
            qunsetenv("BREVINDAL_TEST_PAUSE_BEFORE_READ_LIMIT_MS");
            CHttpTransfer::SetPaceRules(0, 0, 0, 0);
        }
    } knob;
    // A short window, so that a stuck download fails within the test's patience.
    CHttpTransfer::SetPaceRules(5000, 1024, 0, 0);
    const bool measured = ResetPeakMemory();
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    {
        CHttpTransfer transfer(&manager);
        Watch(transfer, outcome);
        Bound(transfer, kind);
        ASSERT_TRUE(transfer.httpDownload(Url(*flood, kind.path), target));
        ASSERT_TRUE(WaitFor(outcome, 60000));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(outcome.failed.size(), 1);
    EXPECT_EQ(outcome.failed[0].first, CHttpTransfer::ERR_TOO_LARGE) << outcome.failed[0].second.toStdString();
    EXPECT_EQ(ReadFile(file).size(), LimitOf(kind));
    if (measured) {
        const qint64 peak = PeakMemoryKiB();
        EXPECT_LT(peak, 512 * 1024) << "peak resident KiB while the answer ran";
        std::printf("endless answer before the read limit: failed after %lld ms, peak resident %lld KiB\n",
                    static_cast<long long>(clock.elapsed()), static_cast<long long>(peak));
    }

    // The next download, through the same manager: answered at once, not when the stuck
    // stream pauses.
    qunsetenv("BREVINDAL_TEST_PAUSE_BEFORE_READ_LIMIT_MS");
    Outcome next;
    {
        CHttpTransfer transfer(&manager);
        Watch(transfer, next);
        Bound(transfer, kind);
        ASSERT_TRUE(transfer.httpDownload(Url(*plain, kind.path), target));
        EXPECT_TRUE(WaitFor(next, 5000)) << "the next download waited behind the stuck stream";
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(next.succeeded.size(), 1);
    EXPECT_TRUE(ReadFile(file) == body);
    EXPECT_EQ(manager.requests, 1) << "the next download went through the manager of the abandoned answer";
}

// A full disk (a file size limit in a child process, this executable again): the download
// fails with the system's reason, and the file holds exactly the prefix its record names.
TEST_F(HttpTransferTest, FullDiskFailsWithTheSystemsReasonAndKeepsTheHeldPrefix) {
    const QString childResult = qEnvironmentVariable("HTTPTRANSFER_FSIZE_RESULT");
    if (!childResult.isEmpty()) {
        const FileKind& kind = FILE_KINDS[qEnvironmentVariableIntValue("HTTPTRANSFER_FSIZE_KIND")];
        struct rlimit limited {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limited), 0);
        const struct rlimit old = limited;
        std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
        limited.rlim_cur = rlim_t(qEnvironmentVariableIntValue("HTTPTRANSFER_FSIZE"));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        QString reason;
        const Outcome outcome = DownloadBounded(manager, kind, qEnvironmentVariable("HTTPTRANSFER_FSIZE_URL"),
                                                qEnvironmentVariable("HTTPTRANSFER_FSIZE_DIR"), &reason);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        QJsonObject o{{"succeeded", outcome.succeeded.size()},
                      {"failed", outcome.failed.size()},
                      {"code", outcome.failed.isEmpty() ? 0 : outcome.failed[0].first},
                      {"reason", reason}};
        ASSERT_TRUE(WriteFile(childResult, QJsonDocument(o).toJson()));
        return;
    }
    const QByteArray body = Pattern(HOSTILE_BODY);
    for (const FileKind& kind : FILE_KINDS) ASSERT_TRUE(WriteFile(root + kind.path, body));
    auto service = Serve();
    ASSERT_TRUE(service);
    const int fsize = 2500;
    for (int i = 0; i < int(sizeof FILE_KINDS / sizeof FILE_KINDS[0]); ++i) {
        const FileKind& kind = FILE_KINDS[i];
        SCOPED_TRACE(kind.name);
        const QString target = dir("full/");
        const QString file = target + QFileInfo(kind.path).fileName();
        QDir(target).removeRecursively();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HTTPTRANSFER_FSIZE_RESULT", dir("child.json"));
        env.insert("HTTPTRANSFER_FSIZE_KIND", QString::number(i));
        env.insert("HTTPTRANSFER_FSIZE", QString::number(fsize));
        env.insert("HTTPTRANSFER_FSIZE_URL", Url(*service, kind.path));
        env.insert("HTTPTRANSFER_FSIZE_DIR", target);
        QFile::remove(dir("child.json"));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(
            QCoreApplication::applicationFilePath(),
            {"--gtest_filter=HttpTransferTest.FullDiskFailsWithTheSystemsReasonAndKeepsTheHeldPrefix"});
        ASSERT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitCode(), 0);
        const QJsonObject result = QJsonDocument::fromJson(ReadFile(dir("child.json"))).object();
        EXPECT_EQ(result.value("succeeded").toInt(-1), 0);
        EXPECT_EQ(result.value("failed").toInt(-1), 1);
        EXPECT_EQ(result.value("code").toInt(), CHttpTransfer::ERR_TARGET);
        EXPECT_EQ(result.value("reason").toString(), QString::fromLocal8Bit(std::strerror(EFBIG)));
        const QByteArray held = QFileInfo::exists(file) ? ReadFile(file) : QByteArray();
        EXPECT_LE(held.size(), fsize);
        EXPECT_TRUE(body.startsWith(held));
        const QJsonObject record =
            QJsonDocument::fromJson(ReadFile(CHttpTransfer::RecordPath(file))).object();
        EXPECT_EQ(record.value("bytes").toDouble(-1), double(held.size()));

        // With room again the next run asks only for the rest.
        QNetworkAccessManager nextRun;
        const Outcome next = DownloadBounded(nextRun, kind, Url(*service, kind.path), target);
        EXPECT_EQ(next.succeeded.size(), 1);
        EXPECT_TRUE(ReadFile(file) == body);
    }
}
