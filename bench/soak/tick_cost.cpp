// CPU and wall cost of one timer tick of the log uploader's driver over released rows whose
// files the engine already holds: for each queue length N of the list, N rows of 1 KiB (and
// for the first, N rows of S MiB), per tick and per row; an empty queue; then the CPU the
// whole program spends idle per minute with the first N files queued and the service down.
// A repeated offer of an unchanged file should cost a stat, whatever its size and however
// long the queue.
// Usage: soak_tick_cost [rows=50,1000,10000] [size_mib=20] [ticks=5] [idle_s=60]
// Needs XDG_DATA_HOME and BREVINDAL_INSTANCE_SCOPE set to throw-away values (run.sh does).
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QVector>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "LogUploadRecord.h"
#include "Uploader.h"
#include "upload_file.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);  // every thread of the process, the engine's worker included
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// CPU of the calling thread alone: the driver's pass, without the engine's worker, which keeps
// failing its attempts against the closed port meanwhile.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

struct TickCost {
    double cpuMs;
    double wallMs;
    double threadMs;
};

TickCost MedianTick(Vesk::Uploader& uploader, int ticks) {
    QVector<double> cpu, wall, thread;
    for (int i = 0; i < ticks; ++i) {
        QElapsedTimer timer;
        const double before = CpuSeconds();
        const double threadBefore = ThreadCpuSeconds();
        timer.start();
        uploader.OnUploadFileTimer();
        wall << timer.nsecsElapsed() / 1e6;
        thread << (ThreadCpuSeconds() - threadBefore) * 1000.0;
        cpu << (CpuSeconds() - before) * 1000.0;
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    std::sort(thread.begin(), thread.end());
    return {cpu[ticks / 2], wall[ticks / 2], thread[ticks / 2]};
}

bool WriteRandomFile(const QString& path, qint64 size, std::mt19937_64& rng) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        for (int i = 0; i + 8 <= block.size(); i += 8) {
            const quint64 v = rng();
            memcpy(block.data() + i, &v, 8);
        }
        const qint64 n = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n) return false;
        written += n;
    }
    return true;
}

const char USAGE[] =
    "usage: soak_tick_cost [ROWS=50,1000,10000] [SIZE_MIB=20] [TICKS=5] [IDLE_S=60]\n"
    "CPU and wall cost of one timer tick of the log uploader's driver over released rows the\n"
    "engine already holds, then the idle CPU per minute. Needs XDG_DATA_HOME and\n"
    "BREVINDAL_INSTANCE_SCOPE set to throw-away values (bench/soak/run.sh does).\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("TickCost");
    QVector<int> lengths;
    for (const QString& n : QString(argc > 1 ? argv[1] : "50,1000,10000").split(',', Qt::SkipEmptyParts))
        lengths << std::max(1, n.toInt());
    if (lengths.isEmpty()) lengths << 50;
    const qint64 sizeMiB = argc > 2 ? atoll(argv[2]) : 20;
    const int ticks = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
    const int idleSeconds = argc > 4 ? std::max(1, atoi(argv[4])) : 60;

    // The engine is aimed at a closed port: attempts fail at once and back off, so the
    // records stay queued for the whole measurement.
    const QString resources = QCoreApplication::applicationDirPath() + "/../Resources";
    QDir().mkpath(resources);
    QFile config(resources + "/upload.json");
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    config.write(R"({"in_use":"pd","write_log":2,"pd":{"caproxy_url":"http://127.0.0.1:9/ask_auth",)"
                 R"("uploader_url":"http://127.0.0.1:9/upload","fileservice_url":"http://127.0.0.1:9",)"
                 R"("secret_key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}})");
    config.close();

    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(dataDir).removeRecursively();
    QDir().mkpath(dataDir + "/log");
    const QString filesDir = dataDir + "/files";
    QDir().mkpath(filesDir);

    std::mt19937_64 rng(42);
    auto writeFiles = [&](const QString& prefix, int rows, qint64 size, QStringList& paths) {
        for (int i = 0; i < rows; ++i) {
            const QString path = QString("%1/%2%3.log").arg(filesDir, prefix).arg(i, 5, 10, QChar('0'));
            if (!WriteRandomFile(path, size, rng)) {
                fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return false;
            }
            paths << path;
        }
        return true;
    };
    QStringList large;
    QVector<QStringList> small(lengths.size());
    if (!writeFiles("large", lengths[0], sizeMiB << 20, large)) return 1;
    for (int k = 0; k < lengths.size(); ++k) {
        if (!writeFiles(QString("small%1_").arg(k), lengths[k], 1024, small[k])) return 1;
    }
    // Queued logs are at rest: the engine keeps no identity of a file changed within 2 s of its
    // digest (it may change again unseen within the timestamp granularity), so wait that out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    int status = 0;
    {
        Vesk::Uploader uploader;
        if (!uploader.Start()) {  // its first pass hands every row to the engine
            fprintf(stderr, "driver did not start\n");
            return 1;
        }
        Vesk::LogUploadRecord writer;  // the main client's side, on the same connection
        Vesk::LogUploadRecord::UserInfo user;
        user.uid = 1;
        user.phoneNum = "13800000000";
        writer.SetUserInfo(user);

        struct Counts {
            uint64_t digested = 0;
            uint64_t comparisons = 0;
        };
        // One queue of released rows: admitted by a first tick, then measured as repeats.
        auto queueRows = [&](const QStringList& paths) {
            for (const QString& path : paths) writer.AddLogFile(path, 11, 1);
            uploader.OnUploadFileTimer();      // offers them all
            g_uploader.wait_until_taken_in();  // and the engine has queued them
        };
        auto measureQueue = [&](const QStringList& paths, Counts& counts, bool keep) {
            queueRows(paths);
            const uint64_t digested = g_uploader.files_digested.load();
            const uint64_t comparisons = g_uploader.records.comparisons();
            const TickCost cost = MedianTick(uploader, ticks);
            g_uploader.wait_until_taken_in();
            counts.digested = g_uploader.files_digested.load() - digested;
            counts.comparisons = g_uploader.records.comparisons() - comparisons;
            if (!keep) {
                for (const QString& path : paths) {
                    writer.DeleteRecord(path);
                    cancel_upload(path.toUtf8().constData());  // the engine forgets them too
                }
                g_uploader.wait_until_taken_in();
            }
            return cost;
        };
        Counts largeCounts;
        const TickCost full = measureQueue(large, largeCounts, false);
        printf(
            "tick with %d released rows of %lld MiB already queued: cpu %.3f ms, wall %.3f ms (median of "
            "%d; %llu files read in those ticks)\n",
            lengths[0], static_cast<long long>(sizeMiB), full.cpuMs, full.wallMs, ticks,
            static_cast<unsigned long long>(largeCounts.digested));
        TickCost light{};
        for (int k = 0; k < lengths.size(); ++k) {
            Counts counts;
            const TickCost cost = measureQueue(small[k], counts, false);
            if (k == 0) light = cost;
            printf(
                "tick with %d released rows of 1 KiB already queued: cpu %.3f ms (the pass's own thread %.3f "
                "ms), wall %.3f ms (median of %d), %.2f us cpu per row (%.2f us the pass's thread); %llu "
                "files "
                "read, %llu record comparisons in those ticks\n",
                lengths[k], cost.cpuMs, cost.threadMs, cost.wallMs, ticks, cost.cpuMs * 1000.0 / lengths[k],
                cost.threadMs * 1000.0 / lengths[k], static_cast<unsigned long long>(counts.digested),
                static_cast<unsigned long long>(counts.comparisons));
            if (cost.cpuMs <= 0) status = 1;
        }
        const TickCost empty = MedianTick(uploader, ticks);
        printf("tick with an empty queue: cpu %.3f ms, wall %.3f ms (median of %d)\n", empty.cpuMs,
               empty.wallMs, ticks);
        const double ratio = light.cpuMs > 0 ? full.cpuMs / light.cpuMs : 0;
        printf(
            "cpu of the %lld MiB tick / cpu of the 1 KiB tick: %.2f (expected at most 2, and under 50 ms)\n",
            static_cast<long long>(sizeMiB), ratio);

        // Idle: the program as it runs, its timers and the engine's worker, with the first queue's
        // files queued and every attempt failing (the service is down).
        queueRows(small[0]);
        // The passes above over an empty queue asked the (not yet running) event loop to end.
        QCoreApplication::processEvents();
        const double before = CpuSeconds();
        QElapsedTimer idle;
        idle.start();
        QTimer::singleShot(idleSeconds * 1000, &app, [] { QCoreApplication::exit(0); });
        app.exec();
        const double idleCpu = CpuSeconds() - before;
        const double minutes = idle.nsecsElapsed() / 60e9;
        printf(
            "idle with %d files queued and the service down: %.4f cpu-s per minute (%.3f cpu-s in %.1f s)\n",
            lengths[0], idleCpu / minutes, idleCpu, minutes * 60);
        if (full.cpuMs <= 0) status = 1;
    }
    QDir(dataDir).removeRecursively();
    return status;
}
