// Downloads through CHttpTransfer against our file service's static mode on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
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
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    // The last three would store the download as the target folder or its parent.
    for (const char* url : {"http://127.0.0.1:9/client/brevindal-mac/2.0.0.0/",
                            "http://127.0.0.1:9/client/brevindal-mac/2.0.0.0/..",
                            "http://127.0.0.1:9/client/brevindal-mac/2.0.0.0/x%2F%2E%2E",
                            "http://127.0.0.1:9/client/brevindal-mac/."}) {
        EXPECT_FALSE(transfer.httpDownload(url, dir("never/"))) << url;
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome.done());
    EXPECT_FALSE(QFileInfo::exists(dir("never")));
    transfer.stopDownload();  // nothing running: nothing happens
    QCoreApplication::processEvents();
    EXPECT_FALSE(outcome.done());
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

TEST_F(HttpTransferTest, NotFoundReportsItsCodeAndKeepsTheBody) {
    auto service = Serve();
    ASSERT_TRUE(service);
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    ASSERT_TRUE(transfer.httpDownload(Url(*service, "/missing/installer.pkg"), dir("d/")));
    ASSERT_TRUE(WaitFor(outcome));
    EXPECT_TRUE(outcome.succeeded.isEmpty());
    ASSERT_EQ(outcome.failed.size(), 1);
    EXPECT_EQ(outcome.failed[0].first, int(QNetworkReply::ContentNotFoundError));
    EXPECT_EQ(outcome.failed[0].second,
              QString("httpReadFinish err : %1").arg(int(QNetworkReply::ContentNotFoundError)));
    EXPECT_EQ(ReadFile(dir("d/installer.pkg")), "not found\n");  // the body of the 404
}

TEST_F(HttpTransferTest, FollowsRedirectsAndKeepsTheRequestedName) {
    testsupport::FileServiceOptions options;
    options.redirects = {{"/old/p.bin", "/new/p.bin"}};
    auto service = Serve(options);
    ASSERT_TRUE(service);
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    ASSERT_TRUE(transfer.httpDownload(Url(*service, "/old/p.bin"), dir("d/")));
    ASSERT_TRUE(WaitFor(outcome));
    ASSERT_EQ(outcome.succeeded, QStringList{dir("d/p.bin")});
    EXPECT_EQ(ReadFile(dir("d/p.bin")), "moved content");
}

TEST_F(HttpTransferTest, StopBeforeDataFailsWithCodeFive) {
    testsupport::FileServiceOptions options;
    options.delay_ms = 3000;
    options.fault_scope = "static";
    auto service = Serve(options);
    ASSERT_TRUE(service);
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    ASSERT_TRUE(transfer.httpDownload(Url(*service, "/small.txt"), dir("d/")));
    transfer.stopDownload();
    ASSERT_TRUE(WaitFor(outcome));
    EXPECT_TRUE(outcome.succeeded.isEmpty());
    ASSERT_EQ(outcome.failed.size(), 1);
    EXPECT_EQ(outcome.failed[0].first, 5);
    EXPECT_EQ(outcome.failed[0].second, "httpReadFinish err : 5");
    EXPECT_FALSE(QFileInfo::exists(dir("d/small.txt")));
}

TEST_F(HttpTransferTest, OverwritesAnExistingFileFromTheStart) {
    auto service = Serve();
    ASSERT_TRUE(service);
    ASSERT_TRUE(WriteFile(dir("d/small.txt"), "a much longer earlier download"));
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    ASSERT_TRUE(transfer.httpDownload(Url(*service, "/small.txt"), dir("d/")));
    ASSERT_TRUE(WaitFor(outcome));
    ASSERT_EQ(outcome.succeeded.size(), 1);
    EXPECT_EQ(ReadFile(dir("d/small.txt")), "short");
}

TEST_F(HttpTransferTest, TargetThatCannotBeOpenedIsReported) {
    auto service = Serve();
    ASSERT_TRUE(service);
    ASSERT_TRUE(QDir().mkpath(dir("d/small.txt")));  // a folder where the file should go
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    ASSERT_TRUE(transfer.httpDownload(Url(*service, "/small.txt"), dir("d/")));
    ASSERT_TRUE(WaitFor(outcome));
    ASSERT_FALSE(outcome.failed.isEmpty());
    EXPECT_EQ(outcome.failed[0].first, -1);
    EXPECT_TRUE(outcome.failed[0].second.startsWith("m_pFile->open() err : "))
        << outcome.failed[0].second.toStdString();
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

TEST_F(HttpTransferTest, EmptyBodySucceedsWithoutCreatingAFile) {
    auto service = Serve();
    ASSERT_TRUE(service);
    CHttpTransfer transfer(&manager);
    Outcome outcome;
    Watch(transfer, outcome);
    ASSERT_TRUE(transfer.httpDownload(Url(*service, "/empty.txt"), dir("d/")));
    ASSERT_TRUE(WaitFor(outcome));
    ASSERT_EQ(outcome.succeeded, QStringList{dir("d/empty.txt")});
    EXPECT_FALSE(QFileInfo::exists(dir("d/empty.txt")));  // so a digest check of it fails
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
    EXPECT_FALSE(QFileInfo::exists(CHttpTransfer::RecordPath(file)));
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
// the record has no validator or names another URL (no Range at all).
TEST_F(HttpTransferTest, HeldBytesThatCannotBeCompletedAreFetchedAgainWhole) {
    enum class Spoil { ChangedOnServer, PastTheEnd, NoValidator, OtherUrl };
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
                ASSERT_TRUE(WriteFile(file, original + "extra"));
                break;
            case Spoil::NoValidator:
                o.insert("etag", "");
                o.insert("lastModified", "");
                break;
            case Spoil::OtherUrl:
                o.insert("url", Url(*service, "/elsewhere/patch%201.zip"));
                break;
        }
        ASSERT_TRUE(WriteFile(record, QJsonDocument(o).toJson()));

        const Outcome again = Download(manager, Url(*service, PATCH_PATH), target);
        ASSERT_EQ(again.succeeded, QStringList{file});
        EXPECT_TRUE(ReadFile(file) == expected);
        EXPECT_FALSE(QFileInfo::exists(record));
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
    options.fail_at = {2};
    options.fail_status = 503;
    options.fault_scope = "static";
    auto service = Serve(options);
    ASSERT_TRUE(service);
    const QString target = dir("d/");
    const QString file = target + "patch 1.zip";
    ASSERT_EQ(Download(manager, Url(*service, PATCH_PATH), target).failed.size(), 1);
    const QByteArray record = ReadFile(CHttpTransfer::RecordPath(file));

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
    CHttpTransfer::SetNoDataTimeout(300);
    const Outcome outcome = Download(manager, Url(*service, "/small.txt"), dir("d/"));
    CHttpTransfer::SetNoDataTimeout(0);
    EXPECT_TRUE(outcome.succeeded.isEmpty());
    ASSERT_EQ(outcome.failed.size(), 1);
    EXPECT_EQ(outcome.failed[0].first, int(QNetworkReply::OperationCanceledError));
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
