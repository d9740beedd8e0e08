// Downloads through CHttpTransfer against our file service's static mode on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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
