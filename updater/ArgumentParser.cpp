/*
 * Turns command-line arguments into a key-to-value map. Both overloads keep pairs only through
 * StorePair, and since QMap::insert replaces, a later key wins.
 */
#include "ArgumentParser.h"

#include <QDebug>

namespace {

// Stores key and value when `piece` splits into exactly two parts at "=".
void StorePair(const QString& piece, QMap<QString, QString>& out) {
    // Needs exactly two parts, so "a=b=c" and a piece with no "=" are both dropped.
    const QStringList parts = piece.split(QLatin1Char('='));
    if (parts.size() == 2) out.insert(parts.at(0), parts.at(1));
}

}  // namespace

void CArgumentParser::ParseArguments(const QStringList& args, QMap<QString, QString>& out) {
    qDebug() << "arguments: " << args;
    for (const QString& arg : args) {
        if (arg.contains(QLatin1String("&&"))) {
            const QStringList pieces = arg.split(QLatin1String("&&"));
            for (const QString& piece : pieces) StorePair(piece, out);
        } else if (arg.contains(QLatin1Char('='))) {
            StorePair(arg, out);
        } else {
            out.insert(arg, QString());
        }
    }
}

// argv[0] is scanned too, but it is kept only if it holds "=".
void CArgumentParser::ParseArguments(int argc, char** argv, QMap<QString, QString>& out) {
    for (int i = 0; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.contains(QLatin1Char('='))) StorePair(arg, out);
    }
}
