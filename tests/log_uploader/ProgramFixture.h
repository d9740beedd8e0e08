#pragma once
// Runs the log uploader end to end with real processes: a bundle of its own (the program,
// the stand-in main client and an upload.json aimed at a file service started by the test),
// a data folder of its own and a single-instance scope of its own.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "FileService.h"
#include "LogUploadRecord.h"
#include "TestSupport.h"

namespace lutest {

// Polls `done` (keeping the test's event loop alive) until it holds or `timeoutMs` passes.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

QByteArray Md5Hex(const QByteArray& bytes);

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the file service (with `options`) and writes upload.json for it.
    void StartService(testsupport::FileServiceOptions options = {});
    // Writes the bundle's upload.json ("pd" section) for other services; `topLevel` is JSON text
    // put among the top-level members (ending in a comma), may be empty.
    void WriteConfig(const std::string& caproxyUrl, const std::string& uploaderUrl,
                     const std::string& fileserviceUrl, const std::string& keyHex,
                     const std::string& topLevel = std::string());

    QString Path(const QString& name) const;  // under the test's root folder
    // A file of `size` random bytes (seeded by its name) under <root>/logs; its absolute path.
    QString MakeLog(const QString& name, qint64 size);

    // The log uploader from the test bundle; output goes to <root>/uploader-N.out.
    QProcess* StartUploader();
    // The stand-in main client with `args`; waits until it holds the key and has written the
    // queue. With `keepRunning` false it quits right after writing and the call waits for that.
    QProcess* StartClient(const QStringList& args, bool keepRunning);
    bool WaitExit(QProcess* process, int timeoutMs);
    // Exit code of a process that ended normally; -1 otherwise.
    static int ExitCode(QProcess* process);
    void EndClient(QProcess* client);

    QVector<Vesk::LogUploadRecord::UploadRecord> QueueRows();
    // Waits (bounded) until the uploader has made a whole pass over its queue, begun after this
    // call and ended: what it does not do in such a pass it does not do at all while nothing
    // changes. A released row for a file that does not exist is dropped by the first pass that
    // reads it; a second such row, queued once the first is gone, can only be read by a later
    // pass, so the pass that dropped the first one has ended by the time the second is gone.
    bool WaitForWholePass(int timeoutMs);
    QString EngineDir() const;  // the engine's data folder inside the app data folder

    // Files the service completed, keyed by the md5 of their content.
    std::map<std::string, testsupport::StoredUpload> StoredByMd5();
    // True when the service holds `path` byte for byte.
    bool Delivered(const QString& path);

    // Everything the processes of this test wrote, for failure messages.
    std::string ProcessOutput() const;

    std::unique_ptr<testsupport::TempDir> m_root;
    std::unique_ptr<testsupport::FileService> m_service;
    QString m_strScope;
    QString m_strBundle;
    QString m_strAppData;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QStringList m_outputFiles;
    int m_nPassMarkers = 0;

private:
    QProcess* Launch(const QString& program, const QStringList& args, const QString& tag);
    void CopyProgram(const QString& name);
};

}  // namespace lutest
