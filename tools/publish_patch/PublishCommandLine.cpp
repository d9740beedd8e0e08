/*
 * Reads the publish_patch command line and runs exactly one job: making or printing a signing key,
 * checking a published tree (--verify), or publishing a release, each done by a PatchPublisher
 * call. CommandLine holds every option as a member; the constructor registers them, and Run parses
 * the arguments, answers --help, rejects positional arguments, then tries the key job, then
 * --verify, and otherwise publishes. Each job rejects options meant for a different job with the
 * usage status. It then copies the parser values into an options struct, calls PatchPublisher and
 * prints the result as text or as JSON. Summaries go to stdout; notes, problems, warnings and
 * progress go to stderr.
 */
#include "PublishCommandLine.h"

#include <unistd.h>

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include "PatchPublisher.h"

namespace Vesk {

namespace {

// Builds one JSON object per path, in the list's order; a path missing from the size table gets
// size 0 from QHash::value, and sizes are stored as doubles, so they stay exact only up to 2^53
// bytes.
QJsonArray Files(const QStringList& paths, const QHash<QString, qint64>* sizes) {
    QJsonArray out;
    for (const QString& path : paths) {
        QJsonObject file{{QStringLiteral("path"), path}};
        // A null table leaves the objects with a path only, which the mode, link and hidden lists
        // use.
        if (sizes) file.insert(QStringLiteral("size"), double(sizes->value(path)));
        out.append(file);
    }
    return out;
}

void PrintJson(const QJsonObject& object) {
    QTextStream(stdout) << QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// The command line: its options, the one job they name, and what it prints.
class CommandLine {
public:
    // out and err wrap stdout and stderr, so each job writes to them through this object; helpOpt
    // has already been registered by its member initializer before this body runs.
    CommandLine() : out(stdout), err(stderr) {
        parser.setApplicationDescription(
            "Publishes a version: writes <out>/<version>/<patch> with the files of the new bundle that are "
            "new "
            "or "
            "changed, copies the optional script and installer beside it, and puts the version at the top of "
            "the "
            "manifest. Also checks a published tree (--verify) and makes signing keys.\n"
            "Exit status: 0 done, 1 a file could not be read or written, 2 usage error, 3 refused (the "
            "release "
            "breaks a rule, nothing written), 4 --verify found problems.");
        // helpOpt is not listed here because addHelpOption already added it when the member was
        // initialized.
        parser.addOptions({oldOpt,      newOpt,      versionOpt,   outOpt,  manifestOpt, patchNameOpt,
                           dateOpt,     configOpt,   installerOpt, logOpt,  forceOpt,    totalOpt,
                           signOpt,     dryRunOpt,   noDeltaOpt,   jsonOpt, verifyOpt,   publicKeyOpt,
                           generateOpt, printKeyOpt, changeKeyOpt});
    }

    int Run(const QStringList& arguments) {
        // A failed parse, such as an unknown option or an option missing its value, prints the
        // reason with the help text and returns the usage status.
        if (!parser.parse(arguments)) return UsageError(parser.errorText());
        if (parser.isSet(helpOpt)) {
            out << parser.helpText();
            return 0;
        }
        if (!parser.positionalArguments().isEmpty())
            return UsageError("unexpected argument: " + parser.positionalArguments().first());
        // The key job returns -1 when neither key option is set, so any value of 0 or above is
        // already the final exit status.
        const int keyJob = RunKeyJob();
        if (keyJob >= 0) return keyJob;
        if (parser.isSet(verifyOpt)) return RunVerify();
        return RunPublish();
    }

private:
    int UsageError(const QString& reason) {
        err << "publish_patch: " << reason << "\n" << parser.helpText();
        return int(Vesk::PUBLISH_USAGE);
    }

    // --generate-key and --print-public-key stand alone; -1 when neither is given.
    int RunKeyJob() {
        // parser.optionNames lists each option given on the command line, including repeats, so
        // "--generate-key k --json" gives two names and is refused, and so is a repeated
        // --generate-key.
        for (const QCommandLineOption& alone : {generateOpt, printKeyOpt}) {
            if (!parser.isSet(alone)) continue;
            const QStringList others = parser.optionNames();
            if (others.size() != 1)
                return UsageError("--" + alone.names().first() + " cannot be combined with other options");
        }
        if (parser.isSet(generateOpt)) {
            QString publicKey;
            QString error;
            if (!Vesk::PatchPublisher::GenerateKey(parser.value(generateOpt), publicKey, error)) {
                err << "publish_patch: " << error << "\n";
                // The exit status is picked from the wording of the error: a message starting
                // "will not replace" counts as a refusal (3), and any other failure counts as a
                // read or write failure (1).
                return error.startsWith(QLatin1String("will not replace")) ? Vesk::PUBLISH_REFUSED
                                                                           : Vesk::PUBLISH_IO_FAILED;
            }
            out << publicKey << "\n";
            return 0;
        }
        if (parser.isSet(printKeyOpt)) {
            QString publicKey;
            QString error;
            if (!Vesk::PatchPublisher::PublicKeyOfFile(parser.value(printKeyOpt), publicKey, error)) {
                err << "publish_patch: " << error << "\n";
                // Here the test is the other way round: only a "cannot read" message counts as a
                // read or write failure, and every other error, such as a key file that does not
                // parse, counts as a refusal.
                return error.startsWith(QLatin1String("cannot read")) ? Vesk::PUBLISH_IO_FAILED
                                                                      : Vesk::PUBLISH_REFUSED;
            }
            out << publicKey << "\n";
            return 0;
        }
        return -1;
    }

    // --verify: the published tree checked, and replayed with both bundles.
    int RunVerify() {
        const bool json = parser.isSet(jsonOpt);
        // The tree to check is named only by --out, so without it there is nothing to verify.
        if (!parser.isSet(outOpt)) return UsageError(QStringLiteral("--verify needs --out"));
        // Options that only shape a release are refused here, rather than silently ignored.
        for (const QCommandLineOption& publishOnly :
             {versionOpt, patchNameOpt, dateOpt, configOpt, installerOpt, logOpt, forceOpt, totalOpt, signOpt,
              dryRunOpt, noDeltaOpt, changeKeyOpt}) {
            if (parser.isSet(publishOnly))
                return UsageError("--" + publishOnly.names().first() +
                                  " is for publishing, not for --verify");
        }
        // Options that were not given reach Verify as empty strings, because parser.value returns
        // an empty string for an unset option.
        Vesk::VerifyOptions options;
        options.outDir = parser.value(outOpt);
        options.manifestPath = parser.value(manifestOpt);
        options.publicKeyFile = parser.value(publicKeyOpt);
        options.oldBundle = parser.value(oldOpt);
        options.newBundle = parser.value(newOpt);
        Vesk::VerifyResult result;
        const bool ok = Vesk::PatchPublisher::Verify(options, result);
        if (json) {
            // The JSON form prints every result field, including the empty lists, so a script can
            // read the same keys on success and on failure.
            PrintJson({{QStringLiteral("ok"), ok},
                       {QStringLiteral("entries"), result.entries},
                       {QStringLiteral("filesChecked"), result.filesChecked},
                       {QStringLiteral("applied"), QJsonArray::fromStringList(result.applied)},
                       {QStringLiteral("deltasApplied"), QJsonArray::fromStringList(result.deltasApplied)},
                       {QStringLiteral("problems"), QJsonArray::fromStringList(result.problems)},
                       {QStringLiteral("notes"), QJsonArray::fromStringList(result.notes)}});
        } else {
            // Notes and problems go to stderr, so stdout keeps only the one summary line.
            for (const QString& note : result.notes) err << "note: " << note << "\n";
            for (const QString& problem : result.problems) err << "problem: " << problem << "\n";
            out << (ok ? "verified: " : "NOT verified: ") << result.entries << " entries, "
                << result.filesChecked << " files";
            // The replayed chain is named only when --old was given, and the word "nothing" stands
            // in when no entry was applied.
            if (!options.oldBundle.isEmpty())
                out << ", chain replayed through "
                    << (result.applied.isEmpty() ? QStringLiteral("nothing") : result.applied.join(", "));
            if (!result.deltasApplied.isEmpty())
                out << ", delta patches of " << result.deltasApplied.join(", ") << " replayed";
            // The problem count is added only on failure; for example, two problems end the line
            // with ", 2 problems".
            out << (ok ? "" : QStringLiteral(", %1 problems").arg(result.problems.size())) << "\n";
        }
        return ok ? 0 : Vesk::PUBLISH_VERIFY_FAILED;
    }

    // Publishing a release (or --dry-run).
    int RunPublish() {
        const bool json = parser.isSet(jsonOpt);
        // Key options never reach this point, because RunKeyJob returns first; only --public-key
        // still has to be refused here.
        if (parser.isSet(publicKeyOpt)) return UsageError(QStringLiteral("--public-key is for --verify"));

        for (const QCommandLineOption& required : {newOpt, versionOpt, outOpt}) {
            if (!parser.isSet(required)) return UsageError("--" + required.names().first() + " is required");
        }
        // An installer-only release carries no patch, so it needs no old bundle.
        if (!parser.isSet(oldOpt) && !(parser.isSet(totalOpt) && parser.isSet(installerOpt)))
            return UsageError(QStringLiteral("--old is required (unless --total-update --installer)"));
        // --change-signing-key only allows a key change, so without a key to sign with it has no
        // meaning.
        if (parser.isSet(changeKeyOpt) && !parser.isSet(signOpt))
            return UsageError(QStringLiteral("--change-signing-key needs --signing-key"));

        Vesk::PublishOptions options;
        options.oldBundle = parser.value(oldOpt);
        options.newBundle = parser.value(newOpt);
        options.version = parser.value(versionOpt);
        options.outDir = parser.value(outOpt);
        options.manifestPath = parser.value(manifestOpt);
        options.patchName = parser.value(patchNameOpt);
        options.date = parser.value(dateOpt);
        options.configScript = parser.value(configOpt);
        options.installer = parser.value(installerOpt);
        options.updateLogFile = parser.value(logOpt);
        options.signingKeyFile = parser.value(signOpt);
        options.forceUpdate = parser.isSet(forceOpt);
        options.totalUpdate = parser.isSet(totalOpt);
        options.dryRun = parser.isSet(dryRunOpt);
        options.noDelta = parser.isSet(noDeltaOpt);
        options.changeSigningKey = parser.isSet(changeKeyOpt);
        // Progress only for a person watching a terminal.
        int shownPercent = -1;
        // Both callbacks capture shownPercent and err by reference, so they are valid only while
        // Publish runs inside this call. shownPercent starts at -1 so that the first report always
        // prints, even at 0 %.
        if (!json && ::isatty(STDERR_FILENO)) {
            options.progress = [&](qint64 done, qint64 total) {
                // Integer percent: 3 MiB done of 7 MiB gives 300/7 = 42. A total of 0 counts as
                // finished (100), which avoids a division by zero.
                const int percent = total > 0 ? int(done * 100 / total) : 100;
                // Calls that land on the same percent are dropped, so the line is redrawn at most
                // about 101 times.
                if (percent == shownPercent) return;
                shownPercent = percent;
                // The leading carriage return redraws the same terminal line, and sizes are shown
                // in MiB with one decimal; for example, 1572864 bytes shows as 1.5.
                err << QStringLiteral("\rwriting the patch: %1 of %2 MiB (%3 %)")
                           .arg(double(done) / 1048576.0, 0, 'f', 1)
                           .arg(double(total) / 1048576.0, 0, 'f', 1)
                           .arg(percent);
                // Once done reaches total, the line is ended so that later output does not
                // overwrite the progress text.
                if (done >= total) err << "\n";
                err.flush();
            };
            // Delta messages are printed on lines of their own instead of being redrawn in place.
            options.deltaProgress = [&](const QString& line) {
                err << QStringLiteral("delta patch: ") << line << "\n";
                err.flush();
            };
        }

        Vesk::PublishResult result;
        const bool ok = Vesk::PatchPublisher::Publish(options, result);
        if (json) {
            // Only the added, changed and removed lists carry sizes; the other lists carry paths
            // only.
            QJsonObject object{{QStringLiteral("ok"), ok},
                               {QStringLiteral("status"), int(result.status)},
                               {QStringLiteral("dryRun"), options.dryRun},
                               {QStringLiteral("version"), options.version},
                               {QStringLiteral("added"), Files(result.added, &result.sizes)},
                               {QStringLiteral("changed"), Files(result.changed, &result.sizes)},
                               {QStringLiteral("removed"), Files(result.removed, &result.sizes)},
                               {QStringLiteral("modeChanged"), Files(result.modeChanged, nullptr)},
                               {QStringLiteral("links"), Files(result.links, nullptr)},
                               {QStringLiteral("hidden"), Files(result.hidden, nullptr)}};
            // The error text is added only on failure, and the written paths are added only when
            // something was really written, so a dry run never reports a manifest or patch.
            if (!ok) object.insert(QStringLiteral("error"), result.error);
            if (ok && !options.dryRun) {
                object.insert(QStringLiteral("manifest"), result.manifestPath);
                if (!result.patchPath.isEmpty())
                    object.insert(QStringLiteral("patch"),
                                  QJsonObject{{QStringLiteral("path"), result.patchPath},
                                              {QStringLiteral("size"), double(result.patchSize)},
                                              {QStringLiteral("md5"), result.patchMd5}});
                if (!result.deltaPath.isEmpty())
                    object.insert(QStringLiteral("delta"),
                                  QJsonObject{{QStringLiteral("path"), result.deltaPath},
                                              {QStringLiteral("size"), double(result.deltaSize)},
                                              {QStringLiteral("md5"), result.deltaMd5},
                                              {QStringLiteral("deltas"), result.deltaFiles},
                                              {QStringLiteral("whole"), result.wholeFiles}});
                if (!result.deltaNote.isEmpty()) object.insert(QStringLiteral("deltaNote"), result.deltaNote);
                object.insert(QStringLiteral("tree"), result.treePath);
                object.insert(QStringLiteral("baseVersion"), result.baseVersion);
            }
            PrintJson(object);
            // On failure, the exit status is the publisher's own status code, the same value as
            // the "status" field.
            return ok ? 0 : int(result.status);
        }
        // Skipped hidden names and removed paths are reported before the error check, so they
        // appear even when publishing fails.
        for (const QString& path : result.hidden)
            err << "skipped (the updater never copies hidden names): " << path << "\n";
        for (const QString& path : result.removed)
            err << "removed in the new bundle (the tree removes it): " << path << "\n";
        if (!ok) {
            err << "publish_patch: " << result.error << "\n";
            return int(result.status);
        }
        if (!result.deltaNote.isEmpty()) err << result.deltaNote << "\n";
        // The byte total counts only the added and changed files; removed files carry no content
        // in the patch. For example, added 100 and changed 50 bytes gives 150.
        qint64 total = 0;
        // A dry run lists every planned entry, with sizes for the file lists, before the summary
        // line that follows.
        if (options.dryRun) {
            out << "dry run, nothing written; " << options.version << " would carry:\n";
            for (const QString& path : result.added)
                out << "  added   " << result.sizes.value(path) << "  " << path << "\n";
            for (const QString& path : result.changed)
                out << "  changed " << result.sizes.value(path) << "  " << path << "\n";
            for (const QString& path : result.removed)
                out << "  removed " << result.sizes.value(path) << "  " << path << "\n";
            for (const QString& path : result.modeChanged) out << "  mode    " << path << "\n";
            for (const QString& path : result.links) out << "  link    " << path << "\n";
        }
        for (const QString& path : result.added + result.changed) total += result.sizes.value(path);
        out << "added " << result.added.size() << ", changed " << result.changed.size() << ", removed "
            << result.removed.size() << ", modes " << result.modeChanged.size() << ", links "
            << result.links.size() << ", " << total << " bytes of files\n";
        // "no patch" is printed when the publisher returned no patch path.
        if (!options.dryRun)
            out << (result.patchPath.isEmpty()
                        ? QStringLiteral("no patch")
                        : QStringLiteral("patch %1 (%2 bytes)").arg(result.patchPath).arg(result.patchSize))
                << "\n";
        if (!options.dryRun)
            out << "bundle tree " << result.treePath << " (made from " << result.baseVersion << ")\n";
        // This line is printed whenever a delta path was returned, apart from the dry-run checks
        // above.
        if (!result.deltaPath.isEmpty())
            out << QStringLiteral("delta patch %1 (%2 bytes: %3 files as deltas, %4 whole)")
                       .arg(result.deltaPath)
                       .arg(result.deltaSize)
                       .arg(result.deltaFiles)
                       .arg(result.wholeFiles)
                << "\n";
        return 0;
    }

    // The order of these declarations matters: parser must be built before helpOpt, whose
    // initializer calls parser.addHelpOption, and before the constructor body adds the other
    // options.
    QTextStream out;
    QTextStream err;
    QCommandLineParser parser;
    const QCommandLineOption helpOpt = parser.addHelpOption();
    const QCommandLineOption oldOpt{"old", "Bundle folder of the version users have.", "dir"};
    const QCommandLineOption newOpt{"new", "Bundle folder of the new version.", "dir"};
    const QCommandLineOption versionOpt{
        "version", "The new version, four numeric parts, equal to the new bundle's version file.", "v"};
    const QCommandLineOption outOpt{"out", "Root folder of the update server tree.", "dir"};
    const QCommandLineOption manifestOpt{"manifest", "Manifest to update (default <out>/update_info).",
                                         "file"};
    const QCommandLineOption patchNameOpt{"patch-name",
                                          "File name of the patch (default patch_<version>.zip).", "name"};
    const QCommandLineOption dateOpt{"date", "Release date (default today, UTC).", "yyyy-MM-dd"};
    const QCommandLineOption configOpt{"config", "Script run after the patch (.sh).", "file"};
    const QCommandLineOption installerOpt{"installer", "Full installer of the new version.", "file"};
    const QCommandLineOption logOpt{"update-log", "UTF-8 file with the release notes.", "file"};
    const QCommandLineOption forceOpt{"force-update", "The update starts without asking."};
    const QCommandLineOption totalOpt{"total-update", "The update is done by the full installer."};
    const QCommandLineOption signOpt{
        "signing-key", "Ed25519 secret key file: signs the patch, script and installer.", "file"};
    const QCommandLineOption changeKeyOpt{
        "change-signing-key",
        "The release is signed with another key than the newest entry, on purpose (clients must hold the new "
        "public key)."};
    const QCommandLineOption dryRunOpt{"dry-run", "Print what would be published; write nothing."};
    const QCommandLineOption noDeltaOpt{
        "no-delta", "Publish the full-file patch only, without the delta patch beside it."};
    const QCommandLineOption jsonOpt{"json", "Print the result as JSON on stdout."};
    const QCommandLineOption verifyOpt{
        "verify",
        "Check the tree at --out before upload: files, sizes, digests, signatures (with --public-key), "
        "version "
        "order; with --old and --new also replay the chain and compare with the new bundle."};
    const QCommandLineOption publicKeyOpt{
        "public-key", "For --verify: the public key file clients hold (KEY.pub).", "file"};
    const QCommandLineOption generateOpt{
        "generate-key", "Write a new key pair (secret key mode 0600, public key to <file>.pub) and end.",
        "file"};
    const QCommandLineOption printKeyOpt{"print-public-key",
                                         "Print the public key of a secret key file and end.", "file"};
};

}  // namespace

// A new CommandLine is built for each call, so no parser state or stream state carries over from
// one run to the next.
int PublishCommandLine::Run(const QStringList& arguments) {
    return CommandLine().Run(arguments);
}

}  // namespace Vesk
