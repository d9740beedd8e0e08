// Course-service availability list: order, rotation, promotion, and readers racing a writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "AvailableServerConfig.h"
#include "QtPrinters.h"

using Vesk::AvailableServerConfig;

namespace {

// Hosts come from BREVINDAL_PD_SERVER_HOST / BREVINDAL_PD_SERVER_ADDRESS set for this test.
const QString P1 = QStringLiteral("https://api.t.brevindal.example:9667/");
const QString P2 = QStringLiteral("http://192.0.2.77:9668/");

TEST(AvailableServerConfigTest, StartsWithHostNameThenAddressThenHostNameAgain) {
    AvailableServerConfig cfg;
    EXPECT_EQ(cfg.currentAvailableCourseService(), P1);
    EXPECT_EQ(cfg.allAvailableCourseService(), (QStringList{P1, P2, P1}));
    // The object returned by Get() starts with the same three entries as a freshly built one.
    EXPECT_EQ(AvailableServerConfig::Get()->allAvailableCourseService(), (QStringList{P1, P2, P1}));
}

// One list for the whole process: a failure reported through one call is seen through every
// later one, on any thread.
TEST(AvailableServerConfigTest, GetIsOneListForTheWholeProcess) {
    AvailableServerConfig* first = AvailableServerConfig::Get();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->allAvailableCourseService(), (QStringList{P1, P2, P1}));
    // Reporting the current entry moves the front to the end: {P1, P2, P1} becomes {P2, P1, P1}.
    first->setCurrentUnavailable(P1);
    EXPECT_EQ(AvailableServerConfig::Get()->allAvailableCourseService(), (QStringList{P2, P1, P1}));
    AvailableServerConfig* fromThread = nullptr;
    QString currentOnThread;
    // Get() called on another thread must return the same object and see the rotation made on this
    // one.
    std::thread([&] {
        fromThread = AvailableServerConfig::Get();
        currentOnThread = fromThread->currentAvailableCourseService();
    }).join();
    EXPECT_EQ(fromThread, first);
    EXPECT_EQ(currentOnThread, P2);
    // Two more rotations restore the starting order for the other tests.
    AvailableServerConfig::Get()->setCurrentUnavailable(P2);
    // After the report on P2 the list is {P1, P1, P2}, and after this one it is back to {P1, P2,
    // P1}.
    AvailableServerConfig::Get()->setCurrentUnavailable(P1);
    EXPECT_EQ(first->allAvailableCourseService(), (QStringList{P1, P2, P1}));
}

TEST(AvailableServerConfigTest, FailuresOfTheCurrentEntryRotateThroughAllPositions) {
    AvailableServerConfig cfg;
    // Three rotations of a three-entry list bring it back to the start, including the step where
    // the current P1 also appears later in the list.
    const std::vector<QStringList> expected{{P2, P1, P1}, {P1, P1, P2}, {P1, P2, P1}};
    for (const QStringList& after : expected) {
        cfg.setCurrentUnavailable(cfg.currentAvailableCourseService());
        EXPECT_EQ(cfg.allAvailableCourseService(), after);
    }
}

TEST(AvailableServerConfigTest, ReportsAboutAnEntryThatIsNotCurrentChangeNothing) {
    AvailableServerConfig cfg;
    // P2 is in the list but not at the front, so the report is ignored.
    cfg.setCurrentUnavailable(P2);
    EXPECT_EQ(cfg.allAvailableCourseService(), (QStringList{P1, P2, P1}));
    cfg.setCurrentUnavailable(QStringLiteral("https://elsewhere.brevindal.example/"));
    EXPECT_EQ(cfg.allAvailableCourseService(), (QStringList{P1, P2, P1}));
    // Case matters.
    cfg.setCurrentUnavailable(P1.toUpper());
    EXPECT_EQ(cfg.allAvailableCourseService(), (QStringList{P1, P2, P1}));

    cfg.setCurrentUnavailable(P1);
    // After the first report the front is P2, so the second report about P1 is ignored although P1
    // still appears twice further on.
    cfg.setCurrentUnavailable(P1);  // stale: another caller already moved it on
    EXPECT_EQ(cfg.allAvailableCourseService(), (QStringList{P2, P1, P1}));
}

TEST(AvailableServerConfigTest, PromotionMovesTheEntryToTheFrontExactlyOnce) {
    struct Case {
        QString promoted;
        QStringList after;
    };
    const QString other = QStringLiteral("https://other.brevindal.example:9667/");
    // Promotion puts the entry first and removes its other copies, while keeping duplicates of
    // other entries. An unknown entry grows the list to four, P1 shrinks it to {P1, P2}, and P2
    // moves out of the middle leaving both P1s.
    const Case cases[] = {
        {other, {other, P1, P2, P1}},
        {P1, {P1, P2}},
        {P2, {P2, P1, P1}},
    };
    for (const Case& c : cases) {
        AvailableServerConfig cfg;
        cfg.setCurrentAvailableCourseService(c.promoted);
        EXPECT_EQ(cfg.allAvailableCourseService(), c.after) << c.promoted.toStdString();
        EXPECT_EQ(cfg.currentAvailableCourseService(), c.promoted);
    }
}

TEST(AvailableServerConfigTest, ConcurrentReportsAboutTheSameEntryRotateOnce) {
    AvailableServerConfig cfg;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // All eight threads are released together and all report P1. Only one can find it current;
        // the rest find P2 at the front and change nothing, so the list rotates once.
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            cfg.setCurrentUnavailable(P1);
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(cfg.allAvailableCourseService(), (QStringList{P2, P1, P1}));
}

TEST(AvailableServerConfigTest, ReadersNeverSeeAPartlyChangedList) {
    AvailableServerConfig cfg;
    // The three rotations of the starting list are the only lists a reader may ever see.
    const QList<QStringList> valid{{P1, P2, P1}, {P2, P1, P1}, {P1, P1, P2}};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                if (!valid.contains(cfg.allAvailableCourseService())) ++bad;
                const QString current = cfg.currentAvailableCourseService();
                if (current != P1 && current != P2) ++bad;
                ++reads;
            }
        });
    }
    // Keep writing until the readers have had a fair share of the lock (bounded in time).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rotations = 0;
    // Stops once there have been at least 20000 rotations and 3000 reads, or at the 60-second
    // deadline.
    while ((rotations < 20000 || reads.load() < 3000) && std::chrono::steady_clock::now() < deadline) {
        cfg.setCurrentUnavailable(cfg.currentAvailableCourseService());
        ++rotations;
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(reads.load(), 3000);
    // Each rotation of the current entry advances the list one step, so the final list is fixed by
    // rotations mod 3. For example, 20000 rotations leave valid.at(2), which is {P1, P1, P2}.
    EXPECT_EQ(cfg.allAvailableCourseService(), valid.at(rotations % 3));
}

}  // namespace
