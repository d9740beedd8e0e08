// Version comparison on three versions taken from the input (separated by line feeds):
// the order it defines must be reflexive, antisymmetric and transitive, or the update
// check could pick a different entry depending on the manifest's order.

#include <QString>
#include <QStringList>
#include <cstdlib>

#include "UpdateUtility.h"

using Vesk::UpdateUtility;

namespace {

int Cmp(const QString& a, const QString& b) {
    const int result = UpdateUtility::CompareVersion(a, b);
    if (result < -1 || result > 1) abort();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    QStringList versions = text.split(QLatin1Char('\n'));
    while (versions.size() < 3) versions.append(QString());
    const QString& a = versions.at(0);
    const QString& b = versions.at(1);
    const QString& c = versions.at(2);

    for (const QString* v : {&a, &b, &c}) {
        if (Cmp(*v, *v) != 0) abort();
    }
    const QString* all[] = {&a, &b, &c};
    for (const QString* x : all) {
        for (const QString* y : all) {
            if (Cmp(*x, *y) != -Cmp(*y, *x)) abort();
        }
    }
    // Every ordering of the three: x <= y and y <= z give x <= z, with equality only
    // when all three are equal.
    const int order[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& o : order) {
        const QString& x = *all[o[0]];
        const QString& y = *all[o[1]];
        const QString& z = *all[o[2]];
        const int xy = Cmp(x, y);
        const int yz = Cmp(y, z);
        if (xy <= 0 && yz <= 0) {
            const int xz = Cmp(x, z);
            if (xz > 0) abort();
            if (xz == 0 && (xy != 0 || yz != 0)) abort();
        }
    }
    return 0;
}
