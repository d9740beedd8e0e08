// publish_patch: writes the zip difference patch between two bundle folders and adds
// the new version at the top of the update manifest.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include "PatchPublisher.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("publish_patch"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Writes <out>/<version>/<patch> with the files of the new bundle that are new or changed, copies the "
        "optional script and installer beside it, and puts the version at the top of the manifest.");
    parser.addHelpOption();
    const QCommandLineOption oldOpt("old", "Bundle folder of the version users have.", "dir");
    const QCommandLineOption newOpt("new", "Bundle folder of the new version.", "dir");
    const QCommandLineOption versionOpt("version", "The new version (also its folder name on the server).",
                                        "v");
    const QCommandLineOption outOpt("out", "Root folder of the update server tree.", "dir");
    const QCommandLineOption manifestOpt("manifest", "Manifest to update (default <out>/update_info).",
                                         "file");
    const QCommandLineOption patchNameOpt("patch-name",
                                          "File name of the patch (default patch_<version>.zip).", "name");
    const QCommandLineOption dateOpt("date", "Release date (default today, UTC).", "yyyy-MM-dd");
    const QCommandLineOption configOpt("config", "Script run after the patch (.sh).", "file");
    const QCommandLineOption installerOpt("installer", "Full installer of the new version.", "file");
    const QCommandLineOption logOpt("update-log", "UTF-8 file with the release notes.", "file");
    const QCommandLineOption forceOpt("force-update", "The update starts without asking.");
    const QCommandLineOption totalOpt("total-update", "The update is done by the full installer.");
    const QCommandLineOption signOpt(
        "signing-key", "Ed25519 secret key file: signs the patch, script and installer.", "file");
    const QCommandLineOption generateOpt(
        "generate-key", "Writes a new key pair (secret key mode 0600, public key to <file>.pub) and ends.",
        "file");
    parser.addOptions({oldOpt, newOpt, versionOpt, outOpt, manifestOpt, patchNameOpt, dateOpt, configOpt,
                       installerOpt, logOpt, forceOpt, totalOpt, signOpt, generateOpt});
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (parser.isSet(generateOpt)) {
        QString publicKey;
        QString error;
        if (!Vesk::PatchPublisher::GenerateKey(parser.value(generateOpt), publicKey, error)) {
            err << "publish_patch: " << error << "\n";
            return 1;
        }
        out << publicKey << "\n";
        return 0;
    }
    for (const QCommandLineOption& required : {oldOpt, newOpt, versionOpt, outOpt}) {
        if (!parser.isSet(required)) {
            err << "publish_patch: --" << required.names().first() << " is required\n" << parser.helpText();
            return 2;
        }
    }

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

    Vesk::PublishResult result;
    const bool ok = Vesk::PatchPublisher::Publish(options, result);
    for (const QString& path : result.hidden)
        err << "skipped (the updater never copies hidden names): " << path << "\n";
    for (const QString& path : result.removed)
        err << "removed in the new bundle, a patch cannot delete it: " << path << "\n";
    if (!ok) {
        err << "publish_patch: " << result.error << "\n";
        return 1;
    }
    out << "added " << result.added.size() << ", changed " << result.changed.size() << ", removed "
        << result.removed.size() << "\n";
    out << (result.patchPath.isEmpty() ? QStringLiteral("no patch: nothing changed")
                                       : "patch " + result.patchPath)
        << "\n";
    return 0;
}
